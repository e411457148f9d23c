// `Poller`: the pulled output of one graph output port.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "graph_record.hpp"
#include "vorlit/vorlit.h"

namespace vorlit_python {

class Poller {
 public:
  Poller(VorlitPoller* handle, std::shared_ptr<GraphRecord> record) noexcept
      : handle_(handle), record_(std::move(record)) {}
  // Frees the handle (with the interpreter lock held), then lets go of the
  // shared record.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  VorlitPoller* handle() const noexcept { return handle_; }
  const GraphRecord* record() const noexcept { return record_.get(); }

 private:
  VorlitPoller* handle_;
  std::shared_ptr<GraphRecord> record_;
};

}  // namespace vorlit_python
