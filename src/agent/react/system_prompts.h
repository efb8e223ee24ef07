// The agent's system message: the assistant's rules, the inventory and its
// directories, the skill catalog, the user's style prompt and the policy that
// nothing overrides.
#pragma once

#include <filesystem>
#include <string>

namespace tundrel {

const std::string& SYSTEM_PROMPT();
const std::string& CORE_POLICY_PROMPT();

// The data root and migrate root of a managed inventory path
// (<root>/inventories/<name>/inventory.yaml); both empty when the path does not have that shape.
struct AgentRoots {
  std::filesystem::path data_root;
  std::filesystem::path migrate_root;
};
AgentRoots agent_roots_of(const std::filesystem::path& inventory_path);

struct SystemMessageParts {
  std::filesystem::path inventory_path;
  AgentRoots roots;
  std::string current_workdir = ".";
  std::string skill_catalog;
  std::string custom_prompt;
};

// Sections trimmed, empty ones left out, joined by a blank line.
std::string build_system_message(const SystemMessageParts& parts);

}  // namespace tundrel
