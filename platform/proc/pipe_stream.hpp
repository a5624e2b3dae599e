// The ends of OS pipes as ReadStream / WriteStream, waiting through the runtime's reactor (Asio
// stream descriptors). Writes never raise SIGPIPE in this process: a vanished reader is EPIPE.
// Each stream is used by one task at a time.
#pragma once

#include <memory>

#include "platform/proc/stream.hpp"
#include "platform/proc/unique_fd.hpp"

namespace ovrin::proc {

// Both take the descriptor over and switch it to non-blocking mode.
std::unique_ptr<ReadStream> make_pipe_reader(UniqueFd fd);
std::unique_ptr<WriteStream> make_pipe_writer(UniqueFd fd);

}  // namespace ovrin::proc
