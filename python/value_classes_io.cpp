// The document parser settings and registry, and the harness transports.
#include "platform/text/quote.hpp"
#include "python/value_classes.hpp"
#include "python/value_peek.hpp"

namespace ovrin::py {
namespace {

// A field property whose conversion error names "value".
template <class V, auto Member>
PyGetSetDef value_field(const char* name, const char* doc = nullptr) {
  // PyGetSetDef's closure slot is a non-const void*, so the literal is cast; CPython hands that
  // closure to get_field and set_field on every access.
  return {name, &get_field<V, Member>, &set_field<V, Member>, doc, const_cast<char*>("value")};
}

// --- DefaultParserOcrConfig

constexpr ParamSpec kOcrNew{"DefaultParserOcrConfig.__new__()", nullptr, 0, 0};
// Takes no arguments, so the object keeps its default-constructed value, with OCR off as the
// struct's constructor sets it.
bool ocr_new(const Args&, DefaultParserOcrConfigValue&) { return true; }

// The repr leaves out `prompt`, and shows `model` as Some(quoted text) or None.
PyObject* ocr_repr(Instance<DefaultParserOcrConfigValue>& self) {
  const auto& v = self.value;
  std::string model = v.model ? "Some(" + text::debug_quoted(*v.model) + ")" : "None";
  return to_py(std::string("DefaultParserOcrConfig(enabled=") + word(v.enabled) +
               ", model=" + model + ", max_images=" + std::to_string(v.max_images) +
               ", dpi=" + std::to_string(v.dpi) + ")");
}

ClassSpec ocr_spec() {
  using V = DefaultParserOcrConfigValue;
  using C = code::DefaultParserOcrConfig;
  // The class is created from this spec, with five plain field properties and a repr that only
  // reads the value.
  ClassSpec s = value_class<V>("builtins.DefaultParserOcrConfig", "");
  s.signature = "()";
  s.new_fn = &constructor<V, kOcrNew, &ocr_new>;
  s.properties = {value_field<V, &C::enabled>("enabled", "Whether pages without text are read by OCR."),
                  value_field<V, &C::model>("model", "Model of the OCR provider, or None."),
                  value_field<V, &C::prompt>("prompt", "Prompt given to the OCR model, or None."),
                  value_field<V, &C::max_images>("max_images", "Most images read per document."),
                  value_field<V, &C::dpi>("dpi", "Resolution pages are rendered at for OCR.")};
  // The repr runs under a shared borrow, so it can read the value while other readers hold it.
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &ocr_repr>)}};
  return s;
}

// --- DefaultParserConfig

constexpr ParamSpec kParserNew{"DefaultParserConfig.__new__()", nullptr, 0, 0};
bool parser_new(const Args&, DefaultParserConfigValue&) { return true; }

// The getter builds a new DefaultParserOcrConfig object from a copy of the stored settings.
// Editing that object leaves this config unchanged; to change OCR, assign the object back to
// `ocr`.
PyObject* get_ocr(Instance<DefaultParserConfigValue>& self) {
  if (!self.value.ocr) Py_RETURN_NONE;
  DefaultParserOcrConfigValue v;
  static_cast<code::DefaultParserOcrConfig&>(v) = *self.value.ocr;
  return make_instance(std::move(v));
}

// The setter converts before taking the object, so a wrong value leaves the old one.
int set_ocr(PyObject* self, PyObject* value, void*) {
  return guarded<int>(-1, [&]() -> int {
    // A null value means `del config.ocr`, which is refused; assign None to turn OCR settings off.
    if (!value) return refuse_delete();
    std::optional<code::DefaultParserOcrConfig> ocr;
    // None leaves `ocr` empty and clears the setting.
    if (value != Py_None) {
      DefaultParserOcrConfigValue v;
      // Only a DefaultParserOcrConfig object is read; any other class gives a TypeError naming
      // "value".
      if (!read_instance(value, v)) {
        name_type_error("value");
        return -1;
      }
      ocr = static_cast<code::DefaultParserOcrConfig>(v);
    }
    // The instance is looked up only after the value converts, so a failed conversion never takes
    // the borrow.
    Instance<DefaultParserConfigValue>* inst = instance_of<DefaultParserConfigValue>(self);
    if (!inst) return -1;
    // The exclusive borrow fails while the object is borrowed elsewhere, and then `ocr` is left as
    // it was.
    Borrow b = Borrow::take(inst->borrow, Access::exclusive);
    if (!b) return -1;
    inst->value.ocr = std::move(ocr);
    return 0;
  });
}

// The OCR settings are shown only as "Some(...)", not field by field.
PyObject* parser_repr(Instance<DefaultParserConfigValue>& self) {
  const auto& v = self.value;
  return to_py(std::string("DefaultParserConfig(enabled=") + word(v.enabled) +
               ", max_file_size_mb=" + std::to_string(v.max_file_size_mb) +
               ", ocr=" + (v.ocr ? "Some(...)" : "None") + ")");
}

ClassSpec parser_spec() {
  using V = DefaultParserConfigValue;
  using C = code::DefaultParserConfig;
  ClassSpec s = value_class<V>("builtins.DefaultParserConfig", "");
  s.signature = "()";
  s.new_fn = &constructor<V, kParserNew, &parser_new>;
  // `ocr` uses its own getter and setter, not value_field: the stored member is a core struct,
  // while Python code sees DefaultParserOcrConfig objects.
  s.properties = {value_field<V, &C::enabled>("enabled", "Whether the default parser is used."),
                  value_field<V, &C::max_file_size_mb>("max_file_size_mb",
                                                       "Largest file parsed, in MB."),
                  {"ocr", &get_computed<V, &get_ocr>, &set_ocr,
                   "OCR settings (DefaultParserOcrConfig), or None.", nullptr}};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &parser_repr>)}};
  return s;
}

// --- DocumentParserRegistry

// No parsers when `empty`; else the plain-text parser and, when enabled, the default parser.
std::shared_ptr<code::DocumentParserRegistry> registry_for(
    bool empty, const std::optional<code::DefaultParserConfig>& config) {
  // With `empty` set, any parser config passed in is ignored; DocumentParserRegistry(cfg,
  // empty=True) has no parsers.
  if (empty) return std::make_shared<code::DocumentParserRegistry>();
  // With no config, the default DefaultParserConfig is used.
  return code::with_config(config.value_or(code::DefaultParserConfig{}));
}

constexpr const char* kRegistryNames[] = {"default_parser_config", "empty"};
// Two parameters and none required, matching the signature "(default_parser_config=None,
// empty=False)".
constexpr ParamSpec kRegistryNew{"DocumentParserRegistry.__new__()", kRegistryNames, 2, 0};

bool registry_new(const Args& a, DocumentParserRegistryValue& v) {
  std::optional<code::DefaultParserConfig> config;
  // An argument that was not passed and an explicit None both mean "use the defaults".
  if (a[0] && a[0] != Py_None) {
    DefaultParserConfigValue c;
    // Any class other than DefaultParserConfig gives a TypeError naming the parameter.
    if (!read_instance(a[0], c)) {
      name_type_error("default_parser_config");
      return false;
    }
    config = static_cast<code::DefaultParserConfig>(c);
  }
  bool empty = false;
  if (!a.read(1, empty)) return false;
  // The registry is built once, here; sessions made from options holding this object share this
  // same pointer.
  v.registry = registry_for(empty, config);
  return true;
}

constexpr ParamSpec kRegistryEmpty{"DocumentParserRegistry.empty()", nullptr, 0, 0};

// Builds the same registry as DocumentParserRegistry(empty=True): no parsers.
PyObject* registry_empty(const Args&) {
  DocumentParserRegistryValue v;
  v.registry = registry_for(true, std::nullopt);
  return make_instance(std::move(v));
}

// Nothing about the registry's parsers is shown.
PyObject* registry_repr(Instance<DocumentParserRegistryValue>&) {
  return to_py("DocumentParserRegistry(...)");
}

ClassSpec registry_spec() {
  using V = DocumentParserRegistryValue;
  ClassSpec s = value_class<V>(
      "builtins.DocumentParserRegistry",
      "Document parser registry for document-aware tools.\n\n"
      "Sessions already include a built-in default registry; use this class to override\n"
      "the built-in `DefaultParser` configuration.\n\n"
      "    cfg = DefaultParserConfig()\n"
      "    cfg.max_file_size_mb = 10\n"
      "    opts = SessionOptions()\n"
      "    opts.document_parser_registry = DocumentParserRegistry(cfg)");
  s.signature = "(default_parser_config=None, empty=False)";
  s.new_fn = &constructor<V, kRegistryNew, &registry_new>;
  // `empty` is a static method, callable on the class without an instance.
  s.methods = {static_def("empty", &static_method<kRegistryEmpty, &registry_empty>,
                          "empty()\n--\n\n")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &registry_repr>)}};
  return s;
}

// --- Transports

constexpr const char* kStdioNames[] = {"program", "args"};
// Two parameters, both required.
constexpr ParamSpec kStdioNew{"StdioTransport.__new__()", kStdioNames, 2, 2};

bool stdio_new(const Args& a, StdioTransportValue& v) {
  // The reads are chained with &&, so a `program` that fails to convert stops before `args` is
  // read.
  return a.read(0, v.program) && a.read(1, v.args);
}

PyObject* stdio_repr(Instance<StdioTransportValue>& self) {
  std::string out = "StdioTransport(program=" + text::debug_quoted(self.value.program) + ", args=[";
  // The separator goes only before the second and later items, so empty args print as "args=[]".
  for (std::size_t i = 0; i < self.value.args.size(); ++i) {
    if (i) out += ", ";
    text::append_debug_quoted(out, self.value.args[i]);
  }
  out += "])";
  return to_py(out);
}

ClassSpec stdio_spec() {
  using V = StdioTransportValue;
  ClassSpec s = value_class<V>(
      "builtins.StdioTransport",
      "Stdio transport for VESK (Vesk Protocol).\n\n"
      "Launches a child process and communicates via stdin/stdout using JSON-RPC 2.0.\n\n"
      "    opts = SessionOptions()\n"
      "    opts.vesk_transport = StdioTransport(\"python3\", [\"harness.py\"])\n"
      "    session = agent.session(\".\", opts)");
  s.signature = "(program, args)";
  s.new_fn = &constructor<V, kStdioNew, &stdio_new>;
  s.properties = {settable_field<V, &V::program>("program", "Program started as the harness."),
                  settable_field<V, &V::args>("args", "Arguments passed to the program.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &stdio_repr>)}};
  return s;
}

constexpr const char* kUrlNames[] = {"url", "auth_token"};
// The HTTP and WebSocket classes share the names list: `url` is required and `auth_token` is
// optional.
constexpr ParamSpec kHttpNew{"HttpTransport.__new__()", kUrlNames, 2, 1};
constexpr ParamSpec kWebSocketNew{"WebSocketTransport.__new__()", kUrlNames, 2, 1};

template <class V>
bool url_new(const Args& a, V& v) {
  return a.read(0, v.url) && a.read(1, v.auth_token);
}

// The token is never shown.
PyObject* http_repr(Instance<HttpTransportValue>& self) {
  return to_py("HttpTransport(url=" + text::debug_quoted(self.value.url) + ")");
}
// Like the HTTP repr, this shows only the URL.
PyObject* websocket_repr(Instance<WebSocketTransportValue>& self) {
  return to_py("WebSocketTransport(url=" + text::debug_quoted(self.value.url) + ")");
}

template <class V>
void url_properties(ClassSpec& s) {
  // Both URL transports have `url` and `auth_token` members, so one template sets up their
  // properties.
  s.properties = {settable_field<V, &V::url>("url", "Address of the harness server."),
                  settable_field<V, &V::auth_token>("auth_token", "Bearer token, or None.")};
}

ClassSpec http_spec() {
  using V = HttpTransportValue;
  ClassSpec s = value_class<V>(
      "builtins.HttpTransport",
      "HTTP transport for VESK (Vesk Protocol).\n\n"
      "Connects to a remote VESK harness server via HTTP.\n\n"
      "    opts = SessionOptions()\n"
      "    opts.vesk_transport = HttpTransport(\"http://127.0.0.1:8080/vesk\")");
  s.signature = "(url, auth_token=None)";
  s.new_fn = &constructor<V, kHttpNew, &url_new<V>>;
  url_properties<V>(s);
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &http_repr>)}};
  return s;
}

ClassSpec websocket_spec() {
  using V = WebSocketTransportValue;
  ClassSpec s = value_class<V>(
      "builtins.WebSocketTransport",
      "WebSocket transport for VESK (Vesk Protocol).\n\n"
      "Connects to a remote VESK harness server via WebSocket for bidirectional streaming.\n\n"
      "    opts = SessionOptions()\n"
      "    opts.vesk_transport = WebSocketTransport(\"ws://127.0.0.1:8080/vesk\")");
  s.signature = "(url, auth_token=None)";
  s.new_fn = &constructor<V, kWebSocketNew, &url_new<V>>;
  url_properties<V>(s);
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &websocket_repr>)}};
  return s;
}

constexpr const char* kUnixPathNames[] = {"path"};
// One parameter, required.
constexpr ParamSpec kUnixNew{"UnixSocketTransport.__new__()", kUnixPathNames, 1, 1};

bool unix_new(const Args& a, UnixSocketTransportValue& v) { return a.read(0, v.path); }

PyObject* unix_repr(Instance<UnixSocketTransportValue>& self) {
  return to_py("UnixSocketTransport(path=" + text::debug_quoted(self.value.path) + ")");
}

ClassSpec unix_spec() {
  using V = UnixSocketTransportValue;
  ClassSpec s = value_class<V>(
      "builtins.UnixSocketTransport",
      "Unix socket transport for VESK (Vesk Protocol).\n\n"
      "Connects to a local VESK harness server via Unix domain socket.\n\n"
      "    opts = SessionOptions()\n"
      "    opts.vesk_transport = UnixSocketTransport(\"/tmp/vesk-harness.sock\")");
  s.signature = "(path)";
  s.new_fn = &constructor<V, kUnixNew, &unix_new>;
  s.properties = {settable_field<V, &V::path>("path", "Path of the harness socket.")};
  s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<V, Access::shared, &unix_repr>)}};
  return s;
}

}  // namespace

// peek copies the value, which copies the shared pointer, so the caller gets the object's own
// registry. The result is null for another class, and also while the object is mutably borrowed.
std::shared_ptr<code::DocumentParserRegistry> document_parser_registry_of(PyObject* o) {
  auto v = peek<DocumentParserRegistryValue>(o);
  if (!v) return nullptr;
  return v->registry;
}

// Each transport class is tried in turn, and the first match is copied into its vesk config
// alternative. None, another class, or a mutably borrowed transport all give nothing.
std::optional<vesk::VeskTransportConfig> vesk_transport_of(PyObject* o) {
  if (auto v = peek<StdioTransportValue>(o)) return vesk::StdioTransportConfig{v->program, v->args};
  if (auto v = peek<HttpTransportValue>(o)) return vesk::HttpTransportConfig{v->url, v->auth_token};
  if (auto v = peek<WebSocketTransportValue>(o)) {
    return vesk::WebSocketTransportConfig{v->url, v->auth_token};
  }
  if (auto v = peek<UnixSocketTransportValue>(o)) return vesk::UnixSocketTransportConfig{v->path};
  return std::nullopt;
}

ClassCell& DefaultParserOcrConfigValue::py_class() {
  // The cell is made on the first call from the spec function; the function-local static keeps one
  // cell per class for the whole process.
  static ClassCell cell(&ocr_spec);
  return cell;
}
ClassCell& DefaultParserConfigValue::py_class() {
  static ClassCell cell(&parser_spec);
  return cell;
}
ClassCell& DocumentParserRegistryValue::py_class() {
  static ClassCell cell(&registry_spec);
  return cell;
}
ClassCell& StdioTransportValue::py_class() {
  static ClassCell cell(&stdio_spec);
  return cell;
}
ClassCell& HttpTransportValue::py_class() {
  static ClassCell cell(&http_spec);
  return cell;
}
ClassCell& WebSocketTransportValue::py_class() {
  static ClassCell cell(&websocket_spec);
  return cell;
}
ClassCell& UnixSocketTransportValue::py_class() {
  static ClassCell cell(&unix_spec);
  return cell;
}

}  // namespace ovrin::py
