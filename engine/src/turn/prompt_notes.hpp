#pragma once
// The fixed texts a claude or codex turn is given: the voice assistant's prompt, the notes added
// to the appended system prompt, and the subagent definitions passed with "--agents" (compact
// JSON objects, members in the order the program shows them).
#include <array>
#include <string_view>

namespace pellakin::turn {

extern const std::string_view kVoicePrompt;
// Only together with the voice prompt, for an agent that may operate the computer.
extern const std::string_view kVoiceComputerNote;
extern const std::string_view kRepoMapNote;
// The coding wall's access notes, only when the engine runs as the desktop app's runner.
extern const std::string_view kHomeFolderNote;
extern const std::string_view kWholeComputerNote;
extern const std::string_view kWorkFolderNote;
// For the service's coding agent.
extern const std::string_view kFastWorkNote;
// Appended after the system prompt when the computer subagent is added.
extern const std::string_view kComputerDelegationNote;

extern const std::string_view kExploreWorkerSet;
extern const std::string_view kExploreHelperSet;
extern const std::string_view kExploreWorkerReviewerSet;
extern const std::string_view kReviewerSet;

extern const std::string_view kComputerSubagentDescription;
extern const std::string_view kComputerSubagentPrompt;
// The engine's computer tools, in the order both the allowed list and the subagent use.
extern const std::array<std::string_view, 14> kComputerTools;

}  // namespace pellakin::turn
