// A plugin made only of skill texts handed in by the embedding program: it registers no tools,
// always loads, and yields the texts that parse as skills, in order.
#pragma once

#include <string>
#include <vector>

#include "core/skills/plugin.hpp"

namespace ovrin::code {

class SkillTextPlugin final : public Plugin {
 public:
  SkillTextPlugin(std::string name, std::vector<std::string> texts)
      : name_(std::move(name)), texts_(std::move(texts)) {}

  std::string name() const override { return name_; }
  std::string version() const override { return "1.0.0"; }
  Result<void, GeneralError> load(ToolRegistry&, const PluginContext&) const override { return {}; }
  // A text that is not a skill is left out without a word: the program chose the texts.
  std::vector<SkillHandle> skills() const override;

 private:
  std::string name_;
  std::vector<std::string> texts_;
};

}  // namespace ovrin::code
