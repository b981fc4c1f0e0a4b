"""Quickstart: portable chat records and a JSON crossing.

Builds a short conversation out of ChatMessage / ToolCall records, edits a tool call
through the live list view, and shows that JSON-valued fields are copied at every crossing.
"""
import json

import tarvello_engine as te


def main():
    print(f"tarvello_engine {te.__version__}")

    lookup = te.ChatTool(
        "lookup_weather",
        "Current weather for a city.",
        {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
    )

    conversation = te.ChatMessageList([
        te.ChatMessage("system", "You are a terse assistant."),
        te.ChatMessage("user", "Weather in Lisbon?"),
        te.ChatMessage("assistant", "", [te.ToolCall("call-1", "lookup_weather", '{"city": "Lisbon"}')]),
    ])
    # Index reads are live views: this edits the message inside the list.
    conversation[2].tool_calls[0].arguments = json.dumps({"city": "Lisbon", "units": "metric"})
    conversation.append(te.ChatMessage(role="tool", content="19 C, clear", tool_call_id="call-1",
                                       tool_name="lookup_weather"))

    for message in conversation:
        calls = ", ".join(f"{c.name}({c.arguments})" for c in message.tool_calls)
        print(f"  {message.role:<9} {message.content or calls}")

    # JSON crosses as a copy: changing what you read back changes nothing stored.
    schema = lookup.parameters
    schema["required"].append("units")
    print("tool schema stored:", json.dumps(lookup.parameters))
    print("local copy edited: ", json.dumps(schema))


if __name__ == "__main__":
    main()
