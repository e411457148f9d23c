// `Input`: one graph input port of a Graph, named once.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "graph_record.hpp"
#include "vorlit/vorlit.h"

namespace vorlit_python {

class Input {
 public:
  Input(VorlitInput* handle, std::shared_ptr<GraphRecord> record) noexcept
      : handle_(handle), record_(std::move(record)) {}
  // Frees the handle (with the interpreter lock held), then lets go of the
  // shared record.
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  VorlitInput* handle() const noexcept { return handle_; }
  GraphRecord* record() const noexcept { return record_.get(); }

 private:
  VorlitInput* handle_;
  std::shared_ptr<GraphRecord> record_;
};

}  // namespace vorlit_python
