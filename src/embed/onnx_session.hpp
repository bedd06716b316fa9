#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embed/tokenizer.hpp"

namespace quarnel::embed {

// Turns off ONNX Runtime's usage reporting for the whole process, by setting
// ORT_DISABLE_TELEMETRY=1 in the environment. With it on, the runtime copies
// the process's command line, host and device details into reports at its
// first use, and a long command line overflows the stack there. Changes the
// environment: call it before other threads exist (main does, first);
// OnnxSession::open calls it too, and then it changes nothing.
void disable_runtime_telemetry();

// The output a sentence-embedding model is read from: its only output when it
// has exactly one, else the first present of "text_embeds",
// "last_hidden_state" and "sentence_embedding"; nullopt when none is.
std::optional<std::size_t> select_output(std::span<const std::string> output_names);

// An ONNX Runtime inference session on the CPU, whose intra-op pool has a
// thread per processor the process may use (util::available_cpus), the
// calling thread among them. The runtime's own messages go to the program's
// log (target "onnxruntime", at their own level), never straight to stderr;
// its failures come back as the Errors below. Move-only; one caller at a time.
class OnnxSession {
 public:
  // Loads `model_file`. The model must declare input_ids and may declare
  // attention_mask and token_type_ids (int64 [batch, sequence]), nothing
  // else, and an output that select_output accepts (float [batch, dim] or
  // [batch, sequence, dim]).
  // Throws Error "load model {}" (the file) with the runtime's message.
  static OnnxSession open(const std::filesystem::path& model_file);

  OnnxSession(OnnxSession&&) noexcept;
  OnnxSession& operator=(OnnxSession&&) noexcept;
  ~OnnxSession();

  // Runs the model once on `batch` and returns one vector per row: the
  // selected output at the first token of the row (CLS pooling) when it is
  // [batch, sequence, dim], or the row itself when it is [batch, dim].
  // Throws Error with the runtime's message, or naming an output that is not
  // float or has another shape or a dimension other than `dim`.
  std::vector<std::vector<float>> embed(const TokenBatch& batch, std::size_t dim);

  // For benchmarks: the time spent inside the runtime's Run call so far.
  std::chrono::nanoseconds run_time() const;

 private:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::embed
