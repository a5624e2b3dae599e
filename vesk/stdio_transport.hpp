// VeskStdioTransport: JSON lines to a harness running as a child process. Requests and
// notifications go to its standard input, one per line; one reader task routes the lines of its
// standard output to the waiting requests by id. Releasing the transport closes the child's
// input, gives it 5 s to exit, then ends its process group; the child is always reaped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/proc/child.hpp"
#include "vesk/transport.hpp"

namespace ovrin::vesk {

namespace detail {
struct StdioLink;
class PendingReplies;
}  // namespace detail

class VeskStdioTransport final : public VeskTransport {
 public:
  // Starts `program` (no shell) with piped input and output and the host's standard error,
  // and its reader task.
  static Result<std::shared_ptr<VeskStdioTransport>, VeskError> start(
      std::string program, std::vector<std::string> args);
  // Over a child already started (its stdin and stdout piped).
  static Result<std::shared_ptr<VeskStdioTransport>, VeskError> over(
      std::unique_ptr<proc::Child> child);

  ~VeskStdioTransport() override;

  rt::Task<Result<VeskResponse, VeskError>> send_request(VeskRequest request) const override;
  rt::Task<Result<void, VeskError>> send_notification(
      VeskNotification notification) const override;
  // Nothing to do: the child goes when the transport is released.
  rt::Task<Result<void, VeskError>> close() const override;

  // Requests waiting for a reply now, whether the reader has ended, the child's process id.
  std::size_t waiting() const;
  bool reader_ended() const;
  int pid() const;

  VeskStdioTransport(std::shared_ptr<detail::StdioLink> link,
                     std::shared_ptr<detail::PendingReplies> pending);

 private:
  std::shared_ptr<detail::StdioLink> link_;
  std::shared_ptr<detail::PendingReplies> pending_;
};

}  // namespace ovrin::vesk
