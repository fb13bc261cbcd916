#pragma once
// The user's answers to the sites' permission questions: per origin and kind
// ("notifications", "microphone", "camera", "screen", "location"), allowed or refused,
// kept in a small private JSON file of the local data folder. One question is open per
// site and kinds at a time, however many pages ask.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.hpp"
#include "shell/prompts.hpp"

namespace shell {

class Backend;

class SitePermissions : public std::enable_shared_from_this<SitePermissions> {
 public:
  using Answer = std::function<void(std::optional<bool>)>;
  // A stored file larger than this is not read.
  static constexpr std::size_t kMaxStoreBytes = std::size_t{1} << 20;
  // `file`: where the answers are kept (empty: nowhere, as for a store in memory).
  SitePermissions(Backend& backend, std::filesystem::path file);

  std::optional<bool> get(const std::string& origin, const std::string& kind) const;
  // Every stored answer, by origin and kind.
  std::map<std::string, std::map<std::string, bool>> all() const;
  // The stored answers of one kind, by origin.
  std::map<std::string, bool> of_kind(const std::string& kind) const;
  // Keeps the answer only once it is saved: one that could not be written is not kept
  // either, so it is asked again rather than lost silently at the next start.
  Status set(const std::string& origin, const std::vector<std::string>& kinds, bool allowed);
  // Forgets every answer, and the file. Where the file cannot be removed it is emptied in
  // its place, so that the next start does not bring the answers back; the error says
  // when neither could be done.
  Status clear();

  // Answers from the stored answers (any refusal refuses; all allowed allows), else asks
  // the user once per site and kinds: later askers wait for the question already open.
  // A dismissed question stores nothing and answers none. `answer` may run at once.
  void ask(SitePermissionRequest request, Answer answer);

  // The text of the question for `kinds`: "Allow <origin> to use your microphone and camera?"
  static std::string question_text(const std::string& origin, const std::vector<std::string>& kinds);

 private:
  void load();
  Status save() const;  // caller holds mutex_
  void changed(const std::vector<std::string>& kinds);

  Backend& backend_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, bool>> by_origin_;
  std::map<std::string, std::vector<Answer>> asking_;  // by origin and kinds
};

}  // namespace shell
