"""Sends one request per request option through a vendor's official Python
client, the option written in the client's own terms, to the fake vendor.
The option "history" sends a conversation instead (a question, an answer with
a tool call, its result, a thanks) in the client's own request types.

Executed with .venv-peers' interpreter: `python official_options.py BASE_URL
FAMILY OPTIONS`, OPTIONS a JSON list of option names (those of the engine's
request controls). Sends them in that order, one request each, and prints a
JSON list with None for each sent request or the error the client raised
(an unknown parameter, a value its types refuse). The test compares what the
fake vendor received with the engine's own body for the same option."""

import json
import sys

TOOL = {"name": "lookup", "description": "Looks a thing up.",
        "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}
SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}}}
QUESTION, ANSWER, RESULT, THANKS = "Weather in Oslo?", "Checking.", "sunny", "Thanks."
ARGUMENTS = {"q": "Oslo"}


def text(value, kind="text"):
    return [{"type": kind, "text": value}]


def openai_chat(base, option):
    import openai
    client = openai.OpenAI(api_key="sk-fake", base_url=base + "/v1", max_retries=0)
    kwargs = {
        "reasoning_effort": dict(reasoning_effort="low"),
        "service_tier": dict(service_tier="priority"),
        "store": dict(store=False),
        "parallel_tool_calls": dict(parallel_tool_calls=False),
        "verbosity": dict(verbosity="low"),
        "required_tool": dict(tool_choice={"type": "function", "function": {"name": "lookup"}}),
        "response_format": dict(response_format={"type": "json_schema",
                                                 "json_schema": {"name": "response", "schema": SCHEMA}}),
        "history": dict(messages=[
            {"role": "user", "content": QUESTION},
            {"role": "assistant", "content": ANSWER, "tool_calls": [{"id": "call_1", "type": "function", "function": {
                "name": "lookup", "arguments": json.dumps(ARGUMENTS, separators=(",", ":"))}}]},
            {"role": "tool", "tool_call_id": "call_1", "content": RESULT},
            {"role": "user", "content": THANKS}]),
    }[option]
    kwargs.setdefault("messages", [{"role": "user", "content": "hi"}])
    client.chat.completions.create(model="fake-model", tools=[{"type": "function", "function": TOOL}], **kwargs)


def openai_responses(base, option):
    import openai
    client = openai.OpenAI(api_key="sk-fake", base_url=base + "/v1", max_retries=0)
    kwargs = {
        "max_tool_calls": dict(max_tool_calls=3),
        "reasoning_effort": dict(reasoning={"effort": "low"}),
        "reasoning_summary": dict(reasoning={"summary": "concise"}),
        "service_tier": dict(service_tier="priority"),
        "store": dict(store=False),
        "previous_response_id": dict(previous_response_id="resp_0"),
        "parallel_tool_calls": dict(parallel_tool_calls=False),
        "verbosity": dict(text={"verbosity": "low"}),
        "truncation": dict(truncation="auto"),
        "responses_include": dict(include=["reasoning.encrypted_content", "web_search_call.action.sources"]),
        "required_tool": dict(tool_choice={"type": "function", "name": "lookup"}),
        "response_format": dict(text={"format": {"type": "json_schema", "name": "response", "schema": SCHEMA}}),
        "history": dict(input=[
            {"role": "user", "content": text(QUESTION, "input_text")},
            {"role": "assistant", "content": text(ANSWER, "output_text")},
            {"type": "function_call", "call_id": "call_1", "name": "lookup",
             "arguments": json.dumps(ARGUMENTS, separators=(",", ":"))},
            {"type": "function_call_output", "call_id": "call_1", "output": RESULT},
            {"role": "user", "content": text(THANKS, "input_text")}]),
    }[option]
    kwargs.setdefault("input", "hi")
    client.responses.create(model="fake-model", tools=[dict(type="function", **TOOL)], **kwargs)


def anthropic_messages(base, option):
    import anthropic
    client = anthropic.Anthropic(api_key="sk-ant-fake", base_url=base + "/v1", max_retries=0)
    kwargs = {
        "thinking_budget": dict(thinking={"type": "enabled", "budget_tokens": 2048}),
        "service_tier": dict(service_tier="priority"),
        "parallel_tool_calls": dict(tool_choice={"type": "auto", "disable_parallel_tool_use": True}),
        "thinking_mode": dict(thinking={"type": "adaptive"}),
        "output_effort": dict(output_config={"effort": "max"}),
        "cache_control": dict(cache_control={"type": "ephemeral", "ttl": "1h"}),
        "messages_tool_choice": dict(tool_choice={"type": "any"}),
        "required_tool": dict(tool_choice={"type": "tool", "name": "lookup"}),
        "response_format": dict(output_config={"format": {"type": "json_schema", "schema": SCHEMA}}),
        "history": dict(messages=[
            {"role": "user", "content": text(QUESTION)},
            {"role": "assistant", "content": text(ANSWER) + [
                {"type": "tool_use", "id": "call_1", "name": "lookup", "input": ARGUMENTS}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "call_1", "content": RESULT,
                                          "is_error": False}]},
            {"role": "user", "content": text(THANKS)}]),
    }[option]
    kwargs.setdefault("messages", [{"role": "user", "content": "hi"}])
    client.messages.create(model="fake-model", max_tokens=1024,
                           tools=[{"name": TOOL["name"], "description": TOOL["description"],
                                   "input_schema": TOOL["parameters"]}], **kwargs)


def google_client(base):
    from google import genai
    from google.genai import types
    return genai.Client(api_key="AIza-fake", http_options=types.HttpOptions(base_url=base)), types


def google_generate(base, option):
    client, types = google_client(base)
    # The client's pydantic types refuse unknown fields and values.
    settings = {
        "thinking_budget": dict(thinking_config=types.ThinkingConfig(thinking_budget=2048)),
        "include_thoughts": dict(thinking_config=types.ThinkingConfig(include_thoughts=True)),
        "thinking_level": dict(thinking_config=types.ThinkingConfig(thinking_level=types.ThinkingLevel.LOW)),
        "gemini_thinking_level": dict(thinking_config=types.ThinkingConfig(thinking_level=types.ThinkingLevel.HIGH)),
        "safety_settings": dict(safety_settings=[types.SafetySetting(
            category=types.HarmCategory.HARM_CATEGORY_HATE_SPEECH,
            threshold=types.HarmBlockThreshold.BLOCK_LOW_AND_ABOVE)]),
        "gemini_tool_choice": dict(tool_config=types.ToolConfig(function_calling_config=types.FunctionCallingConfig(
            mode=types.FunctionCallingConfigMode.VALIDATED, allowed_function_names=["lookup"]))),
        "required_tool": dict(tool_config=types.ToolConfig(function_calling_config=types.FunctionCallingConfig(
            mode=types.FunctionCallingConfigMode.ANY, allowed_function_names=["lookup"]))),
        "response_format": dict(response_mime_type="application/json", response_json_schema=SCHEMA),
        "history": {},
    }[option]
    contents = "hi"
    if option == "history":
        contents = [
            types.Content(role="user", parts=[types.Part(text=QUESTION)]),
            types.Content(role="model", parts=[types.Part(text=ANSWER), types.Part(function_call=types.FunctionCall(
                id="call_1", name="lookup", args=ARGUMENTS))]),
            types.Content(role="user", parts=[types.Part(function_response=types.FunctionResponse(
                id="call_1", name="lookup", response={"content": RESULT}))]),
            types.Content(role="user", parts=[types.Part(text=THANKS)])]
    config = types.GenerateContentConfig(
        tools=[types.Tool(function_declarations=[types.FunctionDeclaration(
            name=TOOL["name"], description=TOOL["description"], parameters_json_schema=TOOL["parameters"])])],
        automatic_function_calling=types.AutomaticFunctionCallingConfig(disable=True), **settings)
    client.models.generate_content(model="fake-model", contents=contents, config=config)


def google_interactions(base, option):
    client, _ = google_client(base)
    kwargs = {
        "include_thoughts": dict(generation_config={"thinking_summaries": "auto"}),
        "thinking_level": dict(generation_config={"thinking_level": "low"}),
        "thinking_summaries": dict(generation_config={"thinking_summaries": "none"}),
        "service_tier": dict(service_tier="standard"),
        "store": dict(store=False),
        "previous_response_id": dict(previous_interaction_id="resp_0"),
        "gemini_thinking_level": dict(generation_config={"thinking_level": "high"}),
        "safety_settings": dict(safety_settings=[{"type": "hate_speech", "threshold": "block_low_and_above"}]),
        "gemini_tool_choice": dict(generation_config={"tool_choice": {"allowed_tools": {
            "mode": "validated", "tools": ["lookup"]}}}),
        "required_tool": dict(generation_config={"tool_choice": {"allowed_tools": {"mode": "any",
                                                                                   "tools": ["lookup"]}}}),
        "response_format": dict(response_format={"type": "text", "mime_type": "application/json",
                                                 "schema": SCHEMA}),
        # Typed steps: the client's request type refuses role turns.
        "history": dict(input=[
            {"type": "user_input", "content": text(QUESTION)},
            {"type": "model_output", "content": text(ANSWER)},
            {"type": "function_call", "id": "call_1", "name": "lookup", "arguments": ARGUMENTS},
            {"type": "function_result", "call_id": "call_1", "name": "lookup", "result": RESULT},
            {"type": "user_input", "content": text(THANKS)}]),
    }[option]
    kwargs.setdefault("input", "hi")
    client.interactions.create(model="fake-model", tools=[dict(type="function", **TOOL)], **kwargs)


RUN = {"openai.chat": openai_chat, "openai.responses": openai_responses, "anthropic.messages": anthropic_messages,
       "google.generate": google_generate, "google.interactions": google_interactions}


def run(base, family, option):
    try:
        RUN[family](base, option)
        return None
    except Exception as e:  # the test shows what the client refused
        return "%s: %s" % (type(e).__name__, str(e)[:300])


def main():
    base, family, options = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    print(json.dumps([run(base, family, option) for option in options]))


if __name__ == "__main__":
    main()
