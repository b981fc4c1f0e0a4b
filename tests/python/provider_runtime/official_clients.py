"""Runs one vendor's official Python client against the fake vendor.

Executed with .venv-peers' interpreter (the clients need a newer Python than
the module's): `python official_clients.py BASE_URL FAMILY CASES`, CASES being
a JSON list of [mode, retries] pairs, mode "collect" or "stream", retries the
client's own retry count (0 where the client allows). Runs the cases in order
and prints a JSON list with one object per case: what the client parsed
(text, refusal, tool call, stop reason, usage, stream event types), or the
error it raised."""

import json
import sys

TOOL = {"name": "get_weather", "description": "Weather of a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}
PROMPT = "What is the weather in Paris?"


def openai_chat(base, mode, retries):
    import openai
    client = openai.OpenAI(api_key="sk-fake", base_url=base + "/v1", max_retries=retries)
    args = dict(model="gpt-6-luna", messages=[{"role": "user", "content": PROMPT}],
                tools=[{"type": "function", "function": TOOL}])
    out = {"events": []}
    if mode == "stream":
        with client.chat.completions.stream(stream_options={"include_usage": True}, **args) as stream:
            for event in stream:
                out["events"].append(event.type)
            completion = stream.get_final_completion()
    else:
        completion = client.chat.completions.create(**args)
    choice = completion.choices[0]
    out.update(text=choice.message.content, refusal=choice.message.refusal, stop=choice.finish_reason,
               usage=[completion.usage.prompt_tokens, completion.usage.completion_tokens])
    if choice.message.tool_calls:
        call = choice.message.tool_calls[0]
        out["tool"] = [call.id, call.function.name, json.loads(call.function.arguments)]
    return out


def openai_responses(base, mode, retries):
    import openai
    client = openai.OpenAI(api_key="sk-fake", base_url=base + "/v1", max_retries=retries)
    args = dict(model="gpt-6-luna", input=PROMPT, tools=[dict(type="function", **TOOL)])
    out = {"events": []}
    if mode == "stream":
        with client.responses.stream(**args) as stream:
            for event in stream:
                out["events"].append(event.type)
            response = stream.get_final_response()
    else:
        response = client.responses.create(**args)
    out.update(text=response.output_text or None, stop=response.status,
               usage=[response.usage.input_tokens, response.usage.output_tokens])
    for item in response.output:
        if item.type == "function_call":
            out["tool"] = [item.call_id, item.name, json.loads(item.arguments)]
        elif item.type == "message":
            for part in item.content:
                if part.type == "refusal":
                    out["refusal"] = part.refusal
    return out


def anthropic_messages(base, mode, retries):
    import anthropic
    client = anthropic.Anthropic(api_key="sk-ant-fake", base_url=base, max_retries=retries)
    args = dict(model="claude-haiku-4-5-20251001", max_tokens=1024, messages=[{"role": "user", "content": PROMPT}],
                tools=[{"name": TOOL["name"], "description": TOOL["description"], "input_schema": TOOL["parameters"]}])
    out = {"events": []}
    if mode == "stream":
        with client.messages.stream(**args) as stream:
            for event in stream:
                out["events"].append(event.type)
            message = stream.get_final_message()
    else:
        message = client.messages.create(**args)
    texts = [b.text for b in message.content if b.type == "text"]
    out.update(text="".join(texts) if texts else None, stop=message.stop_reason,
               usage=[message.usage.input_tokens, message.usage.output_tokens])
    for block in message.content:
        if block.type == "tool_use":
            out["tool"] = [block.id, block.name, block.input]
    return out


def google_client(base):
    from google import genai
    from google.genai import types
    return genai.Client(api_key="AIza-fake", http_options=types.HttpOptions(base_url=base)), types


def google_generate(base, mode, retries):
    client, types = google_client(base)
    config = types.GenerateContentConfig(tools=[types.Tool(function_declarations=[types.FunctionDeclaration(
        name=TOOL["name"], description=TOOL["description"], parameters_json_schema=TOOL["parameters"])])],
        automatic_function_calling=types.AutomaticFunctionCallingConfig(disable=True))
    args = dict(model="gemini-2.5-flash-lite", contents=PROMPT, config=config)
    out = {"events": []}
    texts, last = [], None
    responses = client.models.generate_content_stream(**args) if mode == "stream" else \
        [client.models.generate_content(**args)]
    for response in responses:
        out["events"].append("chunk")
        last = response
        cand = response.candidates[0]
        for part in (cand.content.parts if cand.content and cand.content.parts else []):
            if part.text:
                texts.append(part.text)
            if part.function_call:
                out["tool"] = [part.function_call.id, part.function_call.name, dict(part.function_call.args)]
    cand = last.candidates[0]
    out.update(text="".join(texts) or None, stop=cand.finish_reason.value if cand.finish_reason else None,
               usage=[last.usage_metadata.prompt_token_count, last.usage_metadata.candidates_token_count])
    return out


def google_interactions(base, mode, retries):
    client, _ = google_client(base)
    args = dict(model="gemini-2.5-flash-lite", input=PROMPT,
                tools=[dict(type="function", **TOOL)])
    out = {"events": []}
    if mode == "stream":
        texts, args_text, final = [], [], None
        for event in client.interactions.create(stream=True, **args):
            out["events"].append(event.event_type)
            if event.event_type == "step.start" and event.step.type == "function_call":
                out["tool"] = [event.step.id, event.step.name, None]
            elif event.event_type == "step.delta":
                if event.delta.type == "text":
                    texts.append(event.delta.text)
                elif event.delta.type == "arguments_delta":
                    args_text.append(event.delta.arguments)
            elif event.event_type == "interaction.completed":
                final = event.interaction
        if "tool" in out:
            out["tool"][2] = json.loads("".join(args_text))
        out.update(text="".join(texts) or None, stop=final.status,
                   usage=[final.usage.total_input_tokens, final.usage.total_output_tokens])
        return out
    interaction = client.interactions.create(**args)
    texts = []
    for step in interaction.steps or []:
        if step.type == "model_output":
            texts.extend(c.text for c in (step.content or []) if c.type == "text")
            if step.error is not None:
                out["refusal"] = step.error.message
        elif step.type == "function_call":
            out["tool"] = [step.id, step.name, dict(step.arguments)]
    out.update(text="".join(texts) or None, stop=interaction.status,
               usage=[interaction.usage.total_input_tokens, interaction.usage.total_output_tokens])
    return out


RUN = {"openai.chat": openai_chat, "openai.responses": openai_responses, "anthropic.messages": anthropic_messages,
       "google.generate": google_generate, "google.interactions": google_interactions}


def run_case(base, family, mode, retries):
    try:
        return RUN[family](base, mode, retries)
    except Exception as e:  # the test reads what the client raised
        status = getattr(e, "status_code", None) or getattr(e, "code", None) or \
            getattr(getattr(e, "raw_response", None), "status_code", None)
        return {"error": {"type": type(e).__name__, "status": status if isinstance(status, int) else None,
                          "message": str(e)[:500]}}


def main():
    base, family, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    print(json.dumps([run_case(base, family, mode, retries) for mode, retries in cases]))


if __name__ == "__main__":
    main()
