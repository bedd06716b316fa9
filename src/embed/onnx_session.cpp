#include "embed/onnx_session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "embed/onnx_version.hpp"
#include "util/cpus.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quarnel::embed {
namespace {

const OrtApi& api() {
  static const OrtApi* const instance = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (instance == nullptr) {
    throw Error(fmt::format("ONNX Runtime {} does not offer API version {}", OrtGetApiBase()->GetVersionString(),
                            ORT_API_VERSION));
  }
  return *instance;
}

void check(OrtStatus* status) {
  if (status == nullptr) return;
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  throw Error(std::move(message));
}

struct Release {
  void operator()(OrtEnv* p) const { api().ReleaseEnv(p); }
  void operator()(OrtSessionOptions* p) const { api().ReleaseSessionOptions(p); }
  void operator()(OrtSession* p) const { api().ReleaseSession(p); }
  void operator()(OrtMemoryInfo* p) const { api().ReleaseMemoryInfo(p); }
  void operator()(OrtValue* p) const { api().ReleaseValue(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api().ReleaseTensorTypeAndShapeInfo(p); }
  void operator()(OrtTypeInfo* p) const { api().ReleaseTypeInfo(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Release>;

// Which TokenBatch array feeds a model input.
enum class Feed { kInputIds, kAttentionMask, kTokenTypeIds };

std::vector<std::string> names(OrtSession* session, bool inputs) {
  OrtAllocator* allocator = nullptr;
  check(api().GetAllocatorWithDefaultOptions(&allocator));
  std::size_t count = 0;
  check(inputs ? api().SessionGetInputCount(session, &count) : api().SessionGetOutputCount(session, &count));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(inputs ? api().SessionGetInputName(session, i, allocator, &name)
                 : api().SessionGetOutputName(session, i, allocator, &name));
    out.emplace_back(name);
    check(api().AllocatorFree(allocator, name));
  }
  return out;
}

// The log target of the runtime's own messages.
constexpr std::string_view kRuntimeTarget = "onnxruntime";

util::LogLevel log_level(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: return util::LogLevel::kTrace;
    case ORT_LOGGING_LEVEL_INFO: return util::LogLevel::kInfo;
    case ORT_LOGGING_LEVEL_WARNING: return util::LogLevel::kWarn;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL: break;
  }
  return util::LogLevel::kError;
}

// The least severe level the program's log takes from the runtime; FATAL
// when it takes nothing, so that the runtime does not even format messages.
OrtLoggingLevel runtime_log_level() {
  for (OrtLoggingLevel level : {ORT_LOGGING_LEVEL_VERBOSE, ORT_LOGGING_LEVEL_INFO, ORT_LOGGING_LEVEL_WARNING,
                                ORT_LOGGING_LEVEL_ERROR}) {
    if (util::log_enabled(kRuntimeTarget, log_level(level))) return level;
  }
  return ORT_LOGGING_LEVEL_FATAL;
}

// Every message of the runtime goes to the program's log, which only `serve`
// installs; elsewhere they are dropped, and the runtime's failures still
// come back as OrtStatus. Called on the runtime's threads; must not throw.
void ORT_API_CALL log_runtime_message(void* /*param*/, OrtLoggingLevel severity, const char* /*category*/,
                                      const char* /*logid*/, const char* /*code_location*/,
                                      const char* message) noexcept {
  try {
    util::log(kRuntimeTarget, log_level(severity), "{}", message == nullptr ? "" : message);
  } catch (...) {
    // A lost log line is not worth a crash inside the runtime.
  }
}

std::string_view element_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    default: return "another type";
  }
}

// Input or output `index` of `session` must be a tensor of `element` whose
// rank is one of `ranks`, else the model cannot be fed or read.
void check_tensor(OrtSession* session, bool input, std::size_t index, std::string_view name,
                  ONNXTensorElementDataType element, std::initializer_list<std::size_t> ranks,
                  std::string_view expected) {
  OrtTypeInfo* type_info = nullptr;
  check(input ? api().SessionGetInputTypeInfo(session, index, &type_info)
              : api().SessionGetOutputTypeInfo(session, index, &type_info));
  Owned<OrtTypeInfo> owned(type_info);
  const char* kind = input ? "input" : "output";
  const OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by type_info
  check(api().CastTypeInfoToTensorInfo(type_info, &info));
  if (info == nullptr) throw Error(fmt::format("model {} \"{}\" is not a tensor, expected {}", kind, name, expected));
  ONNXTensorElementDataType type{};
  check(api().GetTensorElementType(info, &type));
  std::size_t rank = 0;
  check(api().GetDimensionsCount(info, &rank));
  if (type != element || std::find(ranks.begin(), ranks.end(), rank) == ranks.end()) {
    throw Error(fmt::format("model {} \"{}\" is a tensor of {} with {} dimensions, expected {}", kind, name,
                            element_name(type), rank, expected));
  }
}

}  // namespace

void disable_runtime_telemetry() {
  // The runtime reads the variable when its environment is first created.
  constexpr const char* kVariable = "ORT_DISABLE_TELEMETRY";
  const char* value = std::getenv(kVariable);
  if (value == nullptr || std::string_view(value) != "1") ::setenv(kVariable, "1", 1);
}

std::string onnx_runtime_version() { return OrtGetApiBase()->GetVersionString(); }

std::optional<std::size_t> select_output(std::span<const std::string> output_names) {
  if (output_names.size() == 1) return 0;
  for (std::string_view wanted : {"text_embeds", "last_hidden_state", "sentence_embedding"}) {
    for (std::size_t i = 0; i < output_names.size(); ++i) {
      if (output_names[i] == wanted) return i;
    }
  }
  return std::nullopt;
}

struct OnnxSession::Impl {
  Owned<OrtEnv> env;
  Owned<OrtSession> session;
  Owned<OrtMemoryInfo> memory;
  std::vector<std::string> input_names;
  std::vector<Feed> feeds;  // parallel to input_names
  std::string output_name;
  std::chrono::nanoseconds run_time{0};
};

OnnxSession OnnxSession::open(const std::filesystem::path& model_file) {
  return context(fmt::format("load model {}", util::path_text(model_file)), [&] {
    auto impl = std::make_unique<Impl>();
    disable_runtime_telemetry();
    OrtEnv* env = nullptr;
    check(api().CreateEnvWithCustomLogger(log_runtime_message, nullptr, runtime_log_level(), "quarnel", &env));
    impl->env.reset(env);
    // The CPU provider and the runtime's own intra-op pool, sized to the
    // processors the process may use. Left to itself the runtime starts one
    // thread per core of the machine and pins each to its core, whatever the
    // affinity mask or the cgroup quota; given a count it pins none. Its
    // workers keep spinning between operators, as by default.
    OrtSessionOptions* options = nullptr;
    check(api().CreateSessionOptions(&options));
    Owned<OrtSessionOptions> owned_options(options);
    check(api().SetIntraOpNumThreads(options, static_cast<int>(util::available_cpus())));
    OrtSession* session = nullptr;
    check(api().CreateSession(env, model_file.c_str(), options, &session));
    impl->session.reset(session);

    impl->input_names = names(session, true);
    bool has_ids = false;
    for (const std::string& name : impl->input_names) {
      if (name == "input_ids") {
        impl->feeds.push_back(Feed::kInputIds);
        has_ids = true;
      } else if (name == "attention_mask") {
        impl->feeds.push_back(Feed::kAttentionMask);
      } else if (name == "token_type_ids") {
        impl->feeds.push_back(Feed::kTokenTypeIds);
      } else {
        throw Error(fmt::format("model input \"{}\" is not one of input_ids, attention_mask, token_type_ids", name));
      }
    }
    if (!has_ids) throw Error("model has no input_ids input");
    for (std::size_t i = 0; i < impl->input_names.size(); ++i) {
      check_tensor(session, true, i, impl->input_names[i], ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {2},
                   "an int64 tensor [batch, sequence]");
    }

    const std::vector<std::string> outputs = names(session, false);
    const std::optional<std::size_t> chosen = select_output(outputs);
    if (!chosen) throw Error(fmt::format("model has no usable output (it has: {})", fmt::join(outputs, ", ")));
    impl->output_name = outputs[*chosen];
    check_tensor(session, false, *chosen, impl->output_name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {2, 3},
                 "a float tensor [batch, dim] or [batch, sequence, dim]");

    OrtMemoryInfo* memory = nullptr;
    check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    impl->memory.reset(memory);
    return OnnxSession(std::move(impl));
  });
}

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::OnnxSession(OnnxSession&&) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&&) noexcept = default;
OnnxSession::~OnnxSession() = default;

std::chrono::nanoseconds OnnxSession::run_time() const { return impl_->run_time; }

std::vector<std::vector<float>> OnnxSession::embed(const TokenBatch& batch, std::size_t dim) {
  if (batch.rows == 0) return {};
  const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.cols)};
  std::vector<Owned<OrtValue>> owned;
  std::vector<const OrtValue*> inputs;
  std::vector<const char*> input_names;
  for (std::size_t i = 0; i < impl_->feeds.size(); ++i) {
    const std::vector<std::int64_t>& data = impl_->feeds[i] == Feed::kInputIds        ? batch.input_ids
                                            : impl_->feeds[i] == Feed::kAttentionMask ? batch.attention_mask
                                                                                      : batch.token_type_ids;
    OrtValue* value = nullptr;
    // The runtime only reads input tensors; the cast is the C API's.
    check(api().CreateTensorWithDataAsOrtValue(impl_->memory.get(), const_cast<std::int64_t*>(data.data()),
                                               data.size() * sizeof(std::int64_t), shape.data(), shape.size(),
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
    owned.emplace_back(value);
    inputs.push_back(value);
    input_names.push_back(impl_->input_names[i].c_str());
  }

  const char* output_name = impl_->output_name.c_str();
  OrtValue* output = nullptr;
  const auto start = std::chrono::steady_clock::now();
  OrtStatus* status =
      api().Run(impl_->session.get(), nullptr, input_names.data(), inputs.data(), inputs.size(), &output_name, 1, &output);
  impl_->run_time += std::chrono::steady_clock::now() - start;
  check(status);
  Owned<OrtValue> result(output);

  OrtTensorTypeAndShapeInfo* info = nullptr;
  check(api().GetTensorTypeAndShape(output, &info));
  Owned<OrtTensorTypeAndShapeInfo> owned_info(info);
  ONNXTensorElementDataType type{};
  check(api().GetTensorElementType(info, &type));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw Error(fmt::format("output {} is not float", output_name));
  std::size_t rank = 0;
  check(api().GetDimensionsCount(info, &rank));
  std::vector<std::int64_t> dims(rank);
  check(api().GetDimensions(info, dims.data(), rank));
  const bool pooled = rank == 2;
  if ((rank != 2 && rank != 3) || dims[0] != shape[0] || (rank == 3 && dims[1] < 1)) {
    throw Error(fmt::format("output {} has shape [{}] for a batch of {} texts", output_name, fmt::join(dims, ", "),
                            batch.rows));
  }
  if (dims[rank - 1] != static_cast<std::int64_t>(dim)) {
    throw Error(fmt::format("output {} has {} values per token, expected {}", output_name, dims[rank - 1], dim));
  }
  float* data = nullptr;
  check(api().GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
  // Row r starts at r * stride; in [batch, sequence, dim] its first token is the CLS token.
  const std::size_t stride = pooled ? dim : static_cast<std::size_t>(dims[1]) * dim;
  std::vector<std::vector<float>> vectors;
  vectors.reserve(batch.rows);
  for (std::size_t r = 0; r < batch.rows; ++r) vectors.emplace_back(data + r * stride, data + r * stride + dim);
  return vectors;
}

}  // namespace quarnel::embed
