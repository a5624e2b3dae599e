// The records of one tool call as the loop relies on them: outputs becoming results, the queue
// form of a result, and what a copied context shares.
#include <gtest/gtest.h>

#include <string>

#include "core/tools/tool.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/mpsc.hpp"

namespace ovrin::code {
namespace {

// from_output carries the name, text and images over, and turns a failed output into exit code 1
// and an ok one into 0.
TEST(ToolRecords, OutputToResult) {
  ToolOutput failed = ToolOutput::failure("no such file");
  failed.images.push_back({"\x89PNG", "image/png"});
  ToolResult r = ToolResult::from_output("read", failed);
  EXPECT_EQ(r, (ToolResult{"read", "no such file", failed.images, std::nullopt, 1}));

  ToolOutput empty = ToolOutput::ok("");
  // An ok output with empty text still has no images, no metadata and its last field true.
  EXPECT_EQ(empty, (ToolOutput{"", {}, std::nullopt, true}));
  EXPECT_EQ(ToolResult::from_output("ls", empty).exit_code, 0);

  json::Value second = json::Value::object();
  second.insert("k", 2);
  // A second with_metadata replaces the first value rather than merging with it, so only the
  // object remains.
  ToolOutput twice = ToolOutput::ok("x").with_metadata(json::Value(1)).with_metadata(second);
  EXPECT_EQ(twice.metadata, std::optional<json::Value>(second));

  // error() builds a result with exit code 1 and with neither images nor metadata.
  EXPECT_EQ(ToolResult::error("nope", "Unknown tool: nope"),
            (ToolResult{"nope", "Unknown tool: nope", {}, std::nullopt, 1}));
}

TEST(ToolRecords, QueueValue) {
  ToolResult plain = ToolResult::error("bash", "exit 2");
  plain.images.push_back({"img", "image/png"});
  // The queue form holds only exit_code, metadata and output. The pushed image does not appear,
  // and absent metadata is written as null.
  EXPECT_EQ(json::to_string(plain.queue_value()),
            R"({"exit_code":1,"metadata":null,"output":"exit 2"})");

  json::Value meta = json::Value::object();
  meta.insert("file_path", "a.txt");
  ToolResult tagged = ToolResult::from_output("write", ToolOutput::ok("ok").with_metadata(meta));
  // Metadata given to the output travels through from_output into the queue form as the same
  // object.
  EXPECT_EQ(json::to_string(tagged.queue_value()),
            R"({"exit_code":0,"metadata":{"file_path":"a.txt"},"output":"ok"})");
}

TEST(ToolRecords, ContextCopiesShareChannels) {
  // create accepts a workspace path that does not exist, and leaves the session id, the
  // broadcaster and the output sender empty.
  ToolContext ctx = ToolContext::create("/definitely/not/here");
  EXPECT_EQ(ctx.workspace, std::filesystem::path("/definitely/not/here"));
  EXPECT_FALSE(ctx.session_id);
  EXPECT_FALSE(ctx.event_broadcaster);
  EXPECT_FALSE(ctx.output_sender);

  auto [events_tx, events_rx] = rt::broadcast::channel<AgentEvent>(8);
  ctx.event_broadcaster = events_tx;
  ctx.session_id = "subagent-task-1";
  {
    auto [out_tx, out_rx] = rt::mpsc::channel<std::string>(4);
    ctx.output_sender = std::move(out_tx);
    // The copy gets its own sender, so resetting the original's sender below still leaves the
    // channel reachable through the copy.
    ToolContext copy = ctx;
    EXPECT_EQ(copy.session_id, ctx.session_id);
    ctx.output_sender.reset();
    // The copy's sender keeps the channel open and reaches the same receiver.
    ASSERT_TRUE(copy.output_sender);
    ASSERT_TRUE(copy.output_sender->try_send("line"));
    auto got = out_rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "line");
    // events_rx is still alive in this scope, so the shared broadcaster reports one receiver.
    EXPECT_EQ(copy.event_broadcaster->receiver_count(), 1u);
  }
}

}  // namespace
}  // namespace ovrin::code
