// The mcp submodule: the MCP client over HTTP and stdio, its records, and its
// tools as native engine tools.
#include "module/common.h"

#include <cmath>
#include <limits>

#include "engine/mcp/client.h"
#include "module/interruptible_call.h"
#include "module/topics.h"
#include "module/translators.h"

namespace tarvello::pybind {
namespace {

namespace mcp = tarvello::mcp;
using std::chrono::milliseconds;

// --- request_timeout as a timedelta --------------------------------------------

py::object timeout_to_python(milliseconds timeout) {
  // The count is split because timedelta takes days, seconds and microseconds, in that order.
  // Division truncates toward zero, so the parts carry the sign of the count: 90061001 ms gives 1
  // day, 3661 s and 1000 us, while -1500 ms gives 0, -1 and -500000, which timedelta itself
  // normalises to -1 day, 86398 s and 500000 us. A count beyond the 999999999 days a timedelta can
  // hold makes its constructor raise OverflowError.
  std::int64_t m = timeout.count();
  std::int64_t days = m / 86400000;
  std::int64_t r = m - days * 86400000;
  std::int64_t seconds = r / 1000;
  std::int64_t micros = (r % 1000) * 1000;
  return py::module_::import("datetime").attr("timedelta")(days, seconds, micros);
}

// Takes a timedelta or a float, subclasses included, and cuts it toward zero to whole
// milliseconds. An int is neither, so 5 raises TypeError while 5.0 gives 5000 ms. A value that
// does not fit raises ValueError instead of being clamped.
milliseconds timeout_from_python(py::handle value) {
  py::object timedelta = py::module_::import("datetime").attr("timedelta");
  if (py::isinstance(value, timedelta)) {
    // Whole microseconds in 128 bits: a timedelta's range overflows 64.
    __int128 days = value.attr("days").cast<std::int64_t>();
    __int128 seconds = value.attr("seconds").cast<std::int64_t>();
    __int128 micros = value.attr("microseconds").cast<std::int64_t>();
    // A negative timedelta has negative days but non-negative seconds and microseconds, so the
    // parts are summed before the division. timedelta(milliseconds=-1500) arrives as -1, 86398 and
    // 500000: (-86400 + 86398) * 1000000 + 500000 is -1500000 us, hence -1500 ms. Dividing last
    // cuts the fraction once: 1999 us becomes 1 ms.
    __int128 total = ((days * 86400 + seconds) * 1000000 + micros) / 1000;
    // Compared while still 128 bits wide, because the narrowing cast below would drop the high
    // bits without an error.
    if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min())
      throw py::value_error("request_timeout is out of range");
    return milliseconds(static_cast<std::int64_t>(total));
  }
  if (PyFloat_Check(value.ptr())) {
    double seconds = PyFloat_AsDouble(value.ptr());
    if (std::isnan(seconds) || std::isinf(seconds)) throw py::value_error("request_timeout must be a finite number");
    // Fractions of a millisecond are cut off: 0.0015 s gives 1 ms. A huge finite input such as
    // 1e306 becomes infinite in this product, after the check above has passed it, and is caught
    // by the range check below. That check has to come before the cast, since converting a double
    // outside the int64 range is undefined behaviour.
    double ms = std::trunc(seconds * 1000.0);
    // 2^63 is exactly representable; anything at or past it does not fit.
    if (!(ms < 9223372036854775808.0) || !(ms >= -9223372036854775808.0))
      throw py::value_error("request_timeout is out of range");
    return milliseconds(static_cast<std::int64_t>(ms));
  }
  throw py::type_error("request_timeout takes a datetime.timedelta or a float number of seconds, not " +
                       py::str(py::type::of(value).attr("__name__")).cast<std::string>());
}

// --- tool arguments -------------------------------------------------------------

json arguments_to_json(const py::object& arguments) {
  // None stands for "no arguments" and becomes an empty JSON object, not a JSON null. The
  // conversion reads Python objects, so the callers below run it before they start the native call
  // and hand that call the finished JSON.
  return arguments.is_none() ? json::object() : python_to_json(arguments);
}

// --- docstrings -------------------------------------------------------------------

constexpr const char* kSubmoduleDoc =
    "MCP (Model Context Protocol) client \u2014 connect to a remote tool server, discover its catalogue, and hand "
    "the tools straight to a graph node.";

constexpr const char* kToolDoc =
    "A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct these yourself.\n"
    "\n"
    "It is a C++ AsyncTool \u2014 it genuinely suspends. Graph dispatch keeps repeated calls to one tool name "
    "conservative by default; after the host marks a server-safe tool Reentrant through "
    "ToolExecutionPolicyRegistry, HTTP requests and stdio JSON-RPC IDs can overlap when the server supports "
    "concurrency.";

constexpr const char* kClientDoc =
    "Client for an MCP server.\n"
    "\n"
    "Two transports:\n"
    "\n"
    "  MCPClient(\"http://localhost:8000/mcp\")    # HTTP\n"
    "  MCPClient([\"python\", \"server.py\"])        # stdio, spawns a subprocess\n"
    "\n"
    "The subprocess is terminated when the last reference to the session is dropped \u2014 which is the client, "
    "or any tool it produced.";

constexpr const char* kStdioDoc =
    "stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is resolved via PATH.\n"
    "\n"
    "Requests are correlated by JSON-RPC id, so calls overlap when the subprocess handles requests concurrently.";

constexpr const char* kGetToolsDoc =
    "Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) \u2014 mixing them with "
    "your own Python tools is fine. Graph dispatch serializes one named tool by default; use "
    "ToolExecutionPolicyRegistry only when the server supports concurrent calls.";

constexpr const char* kCallToolDoc =
    "Call a tool by name, outside any graph. Returns the server's raw response \u2014 the MCP content envelope, "
    "{\"content\": [{\"type\": \"text\", \"text\": ...}]}.";

// Ending a session may wait on the server: a child process that takes its
// grace period to exit, a closing DELETE. The last holder of a client or a
// tool lets the interpreter run meanwhile, and on the main thread the wait
// is one that Ctrl-C ends (the teardown goes on by itself, and the server is
// still ended and reaped); a holder dropped on an engine thread, without the
// GIL, has nothing to give up.
struct ReleasingDelete {
  // The type is deduced from the pointer, so one deleter serves both the unique_ptr that holds a
  // client and the shared_ptr that get_tools builds for each tool.
  template <class T>
  void operator()(T* object) const noexcept {
    // The pointer is captured by value because the deletion can outlast this frame when the wait
    // for it is interrupted.
    teardown_interruptibly([object] { delete object; });
  }
};

using ClientHolder = std::unique_ptr<mcp::MCPClient, ReleasingDelete>;

// Returns a new, empty list, or throws when the allocation fails. Needs the GIL, as does
// everything that touches the result.
py::list new_list() {
  PyObject* list = PyList_New(0);
  if (!list) {
    // PyList_New has left a Python error pending. It is cleared so that the C++ exception is the
    // one error reported; pybind11 turns it into RuntimeError.
    PyErr_Clear();
    throw std::runtime_error("Could not allocate list object!");
  }
  // PyList_New returns a reference the caller owns, so it is stolen; borrowing would add a second
  // count and leak the list.
  return py::reinterpret_steal<py::list>(list);
}

}  // namespace

// Classes are registered before the functions that mention them, since pybind11 writes each
// signature when it is defined and would show the C++ name of a type it does not know yet.
// tarvello::Tool has to be registered before this runs, because MCPTool names it as its base.
void init_mcp(py::module_& m) {
  py::module_ sub = m.def_submodule("mcp", kSubmoduleDoc);

  register_mcp_translators(sub);
  // A client whose call is still in flight when the interpreter exits is never
  // destroyed: its server process is ended and reaped here all the same.
  add_shutdown_hook([] { mcp::end_stdio_servers(); });

  // Reading headers yields a copy, so changing what was read does not reach the config; assign the
  // whole value instead. The same holds for request_timeout, which is built anew as a timedelta on
  // each read.
  py::class_<mcp::MCPClientConfig>(sub, "MCPClientConfig")
      .def(py::init<>())
      .def_property(
          "request_timeout", [](const mcp::MCPClientConfig& c) { return timeout_to_python(c.request_timeout); },
          [](mcp::MCPClientConfig& c, py::object value) { c.request_timeout = timeout_from_python(value); })
      .def_property(
          "headers", [](const mcp::MCPClientConfig& c) { return c.headers; },
          [](mcp::MCPClientConfig& c, mcp::HeaderList headers) {
            // Done before the move, which leaves the parameter in an unspecified state. The setter
            // sees every pair Python assigns, which a plain read-write field would not allow.
            for (const auto& [name, value] : headers) register_named_header_secret(name, value);
            c.headers = std::move(headers);
          },
          "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need per-request "
          "refresh.");

  // No constructor is bound, so Python gets these records from calls and cannot build one. The
  // getters return by value, so what was read stays valid after the record is gone.
  py::class_<mcp::InitializeResult>(sub, "InitializeResult")
      .def_property_readonly("protocol_version", [](const mcp::InitializeResult& r) { return r.protocol_version; })
      .def_property_readonly("instructions", [](const mcp::InitializeResult& r) { return r.instructions; })
      .def_property_readonly("capabilities", [](const mcp::InitializeResult& r) { return r.capabilities; })
      .def_property_readonly("server_info", [](const mcp::InitializeResult& r) { return r.server_info; })
      .def_property_readonly("raw", [](const mcp::InitializeResult& r) { return r.raw; });

  // An instance either owns its data, as those from get_tool_definitions do, or is a view into a
  // ListToolsPage or an MCPTool that it keeps alive. The getters behave the same in both cases.
  py::class_<mcp::ToolDefinition>(sub, "ToolDefinition")
      .def_property_readonly("name", [](const mcp::ToolDefinition& d) { return d.name; })
      .def_property_readonly("title", [](const mcp::ToolDefinition& d) { return d.title; })
      .def_property_readonly("description", [](const mcp::ToolDefinition& d) { return d.description; })
      .def_property_readonly("icons", [](const mcp::ToolDefinition& d) { return d.icons; })
      .def_property_readonly("input_schema", [](const mcp::ToolDefinition& d) { return d.input_schema; })
      .def_property_readonly("output_schema", [](const mcp::ToolDefinition& d) { return d.output_schema; })
      .def_property_readonly("annotations", [](const mcp::ToolDefinition& d) { return d.annotations; })
      .def_property_readonly("execution", [](const mcp::ToolDefinition& d) { return d.execution; })
      .def_property_readonly("meta", [](const mcp::ToolDefinition& d) { return d.meta; })
      .def_property_readonly("raw", [](const mcp::ToolDefinition& d) { return d.raw; });

  py::class_<mcp::ListToolsPage>(sub, "ListToolsPage")
      .def_property_readonly("tools",
                             [](py::object self) {
                               // The getter takes the Python object instead of a C++ reference
                               // because each item needs it as its parent.
                               auto& page = self.cast<mcp::ListToolsPage&>();
                               py::list out = new_list();
                               // The items point into the page's own vector and each keeps the
                               // page alive, so list_tools().tools[0] stays usable after the page
                               // variable is gone. This relies on the vector not being resized,
                               // and no setter for it is bound here. The list around the items is
                               // new on each read, so appending to it leaves the page as it was.
                               for (auto& tool : page.tools)
                                 out.append(py::cast(&tool, py::return_value_policy::reference_internal, self));
                               return out;
                             })
      .def_property_readonly("next_cursor", [](const mcp::ListToolsPage& p) { return p.next_cursor; })
      .def_property_readonly("meta", [](const mcp::ListToolsPage& p) { return p.meta; })
      .def_property_readonly("raw", [](const mcp::ListToolsPage& p) { return p.raw; });

  py::class_<mcp::CallToolResult>(sub, "CallToolResult")
      .def_property_readonly("is_error", [](const mcp::CallToolResult& r) { return r.is_error; })
      .def_property_readonly("content", [](const mcp::CallToolResult& r) { return r.content; })
      .def_property_readonly("structured_content", [](const mcp::CallToolResult& r) { return r.structured_content; })
      .def_property_readonly("meta", [](const mcp::CallToolResult& r) { return r.meta; })
      .def_property_readonly("raw", [](const mcp::CallToolResult& r) { return r.raw; });

  // The shared holder lets native code go on using a tool after Python has dropped its own
  // reference. No constructor is bound; get_tools makes the instances.
  py::class_<mcp::MCPTool, tarvello::Tool, std::shared_ptr<mcp::MCPTool>>(sub, "MCPTool", kToolDoc)
      .def("get_name", [](mcp::MCPTool& t) { return t.get_name(); })
      .def(
          "get_definition", [](mcp::MCPTool& t) { return t.get_definition(); },
          "The ChatTool the model sees: name, description, parameter schema.")
      .def("get_mcp_definition", &mcp::MCPTool::get_mcp_definition, py::return_value_policy::reference_internal,
           "The complete MCP tool definition, including output schema and metadata.")
      .def(
          "execute_result",
          [](mcp::MCPTool& t, py::object arguments) {
            // Converted to a local first, then copied into the lambda, because the call may go on
            // after an interrupted wait has ended this frame. The tool is captured by reference,
            // which is why the call is also given something that holds its Python object.
            json args = arguments_to_json(arguments);
            return call_interruptibly([&t, args] { return t.execute_result(args); }, keep_python_self(t));
          },
          "arguments"_a = py::none(),
          "Execute directly and preserve structured, non-text, error, and metadata fields.");

  // Constructors are tried in the order they are bound. A str matches the URL form; a list of
  // strings fails that conversion and falls through to the argv form. Dropping the Python object
  // destroys the client through ReleasingDelete.
  py::class_<mcp::MCPClient, ClientHolder>(sub, "MCPClient", kClientDoc)
      .def(py::init([](const std::string& url) {
             // Runs before construction, so the URL is already registered if the constructor
             // throws.
             register_url_secrets(url);
             return new mcp::MCPClient(url);
           }),
           "server_url"_a, "HTTP transport. Tool calls made through this server overlap.")
      .def(py::init([](const std::string& url, mcp::MCPClientConfig config) {
             // The config arrives as a copy and is moved into the client, so later changes to the
             // Python config object do not affect this client.
             register_url_secrets(url);
             return new mcp::MCPClient(url, std::move(config));
           }),
           "server_url"_a, "config"_a)
      .def(py::init<std::vector<std::string>>(), "argv"_a, kStdioDoc)
      .def(
          "initialize",
          [](mcp::MCPClient& c, const std::string& client_name) {
            return call_interruptibly([&c, client_name] { return c.initialize(client_name); }, keep_python_self(c));
          },
          "client_name"_a = "tarvello",
          "Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport failures raise.")
      .def("is_initialized", &mcp::MCPClient::is_initialized)
      .def("get_initialize_result", &mcp::MCPClient::get_initialize_result,
           "Return negotiated protocol, capabilities, server info, and instructions.")
      .def(
          "list_tools",
          [](mcp::MCPClient& c, std::optional<std::string> cursor) {
            // None asks for the first page; passing a page's next_cursor back asks for the one
            // after it.
            return call_interruptibly([&c, cursor] { return c.list_tools(cursor); }, keep_python_self(c));
          },
          "cursor"_a = py::none(), "Fetch one tools/list page using an opaque cursor.")
      .def(
          "get_tool_definitions",
          [](mcp::MCPClient& c) {
            auto definitions = call_interruptibly([&c] { return c.get_tool_definitions(); }, keep_python_self(c));
            // A list made with a size starts with empty slots, and Python code must not see it
            // until the loop below has filled each one.
            PyObject* raw = PyList_New(static_cast<Py_ssize_t>(definitions.size()));
            if (!raw) {
              PyErr_Clear();
              throw std::runtime_error("Could not allocate list object!");
            }
            // Owned from here on, so if a conversion below throws, the partly filled list is
            // released; Python's list deallocation copes with slots still empty.
            py::list out = py::reinterpret_steal<py::list>(raw);
            for (std::size_t i = 0; i < definitions.size(); ++i) {
              // Moved into a Python object of its own, so the items do not depend on the local
              // vector.
              py::object item = py::cast(std::move(definitions[i]));
              // PyList_SET_ITEM takes over the reference and neither checks the index nor frees an
              // old item, so it suits just this first fill. release() gives the reference up
              // without lowering its count.
              PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
            }
            return out;
          },
          "Fetch every tools/list page and preserve complete MCP metadata.")
      .def(
          "get_tools",
          [](mcp::MCPClient& c) {
            // The fetch finishes before any Python object is made; the loop then passes ownership
            // of each tool to Python. Null entries and tools of another type are left out, so the
            // list can be shorter than the result: three entries with one null give two.
            auto tools = call_interruptibly([&c] { return c.get_tools(); }, keep_python_self(c));
            py::list out = new_list();
            for (auto& tool : tools) {
              if (!tool) continue;
              if (!dynamic_cast<mcp::MCPTool*>(tool.get())) continue;
              // The dynamic_cast above makes this static_cast valid. If the shared_ptr cannot
              // allocate its control block, it calls the deleter on the pointer, so the released
              // tool is not leaked.
              std::shared_ptr<mcp::MCPTool> shared(static_cast<mcp::MCPTool*>(tool.release()), ReleasingDelete{});
              out.append(py::cast(std::move(shared)));
            }
            return out;
          },
          kGetToolsDoc)
      .def(
          "call_tool",
          [](mcp::MCPClient& c, const std::string& name, py::object arguments) {
            json args = arguments_to_json(arguments);
            return call_interruptibly([&c, name, args] { return c.call_tool(name, args); }, keep_python_self(c));
          },
          "name"_a, "arguments"_a = py::none(), kCallToolDoc)
      .def(
          "call_tool_result",
          [](mcp::MCPClient& c, const std::string& name, py::object arguments) {
            // Same conversion and same by-value captures as call_tool; the two differ in the
            // client method they call.
            json args = arguments_to_json(arguments);
            return call_interruptibly([&c, name, args] { return c.call_tool_result(name, args); }, keep_python_self(c));
          },
          "name"_a, "arguments"_a = py::none(),
          "Call a tool and preserve all MCP result fields. Tool-level isError remains data; JSON-RPC failures raise "
          "MCPError.");
}

}  // namespace tarvello::pybind
