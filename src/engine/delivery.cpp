/*
 * Builds what one report sends to a target: the event key that a target's record uses to opt in or
 * out, the texts people read, and the records programs read. target_takes and targets_taking
 * filter the target list for one event kind, with job progress off unless asked for. The compose
 * functions join name, folder and time into message texts. event_document, metadata_fields and
 * sequence_fields build the structured records. deliver_ready pushes a finished render through a
 * NotificationClient, falling back from file to picture to plain text.
 */
#include "engine/delivery.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <sstream>

#include "common/console.h"
#include "common/text.h"
#include "integrations/notification_client.h"

namespace talvex {

// Any value outside the listed cases also falls through to "failed", so every input gets a key.
std::string_view event_key(EventKind kind) {
  switch (kind) {
    case EventKind::finished:
      return "finished";
    case EventKind::sequence_started:
      return "sequence_started";
    case EventKind::sequence_completed:
      return "sequence_completed";
    case EventKind::sequence_progress:
      return "sequence_progress";
    case EventKind::job_completed:
      return "job_completed";
    case EventKind::job_failed:
      return "job_failed";
    case EventKind::job_canceled:
      return "job_canceled";
    case EventKind::job_progress:
      return "job_progress";
    case EventKind::failed:
      break;
  }
  return "failed";
}

// A member that is not a boolean counts as absent: {"events":{"job_progress":"yes"}} leaves job
// progress off, while {"events":{"finished":false}} turns finished reports off and leaves the
// other kinds on.
bool target_takes(const Record& target, EventKind kind) {
  // A message every few percent of every farm job is noise unless someone asked for it.
  const bool by_default = kind != EventKind::job_progress;
  const Record* events = find_key(target, "events");
  if (!events || !events->is_object()) return by_default;
  const Record* member = find_key(*events, event_key(kind));
  return !member || !member->is_boolean() ? by_default : member->get<bool>();
}

std::vector<Record> targets_taking(const std::vector<Record>& targets, EventKind kind) {
  std::vector<Record> out;
  for (const Record& target : targets)
    if (target_takes(target, kind)) out.push_back(target);
  return out;
}

// The details line appears only when details is non-empty. Metadata is appended straight after the
// time text with no separator, so it must carry any line break it needs.
std::string compose_ready_text(const std::string& display_name, const std::string& folder,
                               const std::string& time_text, const std::string& metadata,
                               const std::string& details) {
  const std::string title = "🎬 New render: " + display_name;
  return (details.empty() ? title : title + "\n⏱ " + details) + "\n📁 " + folder + "\n🕐 " +
         time_text + metadata;
}

std::string compose_progress_text(const std::string& progress, const std::string& folder,
                                  const std::string& time_text) {
  return "⏳ " + progress + "\n📁 " + folder + "\n🕐 " + time_text;
}

std::string compose_failure_text(const std::string& file_name, const std::string& folder,
                                 const std::string& time_text, const std::string& reason) {
  return "❌ Render Failed/Cancelled: " + file_name + "\n📁 " + folder +
         "\n⚠️ Reason: " + reason + "\n🕐 " + time_text;
}

Record event_document(EventKind kind, const std::string& path, const std::string& folder) {
  return Record{{"kind", std::string(event_key(kind))},
                {"file", path},
                {"folder", folder},
                {"time", iso8601_local(std::time(nullptr))}};
}

Record metadata_fields(const std::string& metadata) {
  Record out = Record::object();
  std::istringstream lines(metadata);
  std::string line;
  auto value_after = [&](std::string_view label) -> std::optional<std::string> {
    const auto at = line.find(label);
    if (at == std::string::npos) return std::nullopt;
    return trim(std::string_view(line).substr(at + label.size()));
  };
  // Each line is matched against the labels in this order, and only the first label found is used.
  // A label may sit anywhere in the line, and a later line with the same label overwrites the
  // field.
  while (std::getline(lines, line)) {
    if (auto v = value_after("Duration: ")) {
      // "MM:SS" or "HH:MM:SS"
      long long seconds = 0;
      std::istringstream parts(*v);
      for (std::string part; std::getline(parts, part, ':');)
        seconds = seconds * 60 + std::atoll(part.c_str());
      out["duration"] = seconds;
    } else if (auto v = value_after("Resolution: ")) {
      const auto x = v->find('x');
      // A value without an 'x' sets neither width nor height.
      if (x != std::string::npos) {
        out["width"] = std::atoi(v->substr(0, x).c_str());
        out["height"] = std::atoi(v->substr(x + 1).c_str());
      }
    } else if (auto v = value_after("Framerate: ")) {
      out["fps"] = std::atof(v->c_str());
    } else if (auto v = value_after("Video Codec: ")) {
      out["video_codec"] = *v;
    } else if (auto v = value_after("Audio Codec: ")) {
      out["audio_codec"] = *v;
    }
  }
  return out;
}

Record sequence_fields(const std::string& name, std::size_t frames,
                       const std::vector<std::string>& missing,
                       const std::vector<std::pair<std::string, std::string>>& bad) {
  Record bad_list = Record::array();
  for (const auto& [frame, problem] : bad)
    bad_list.push_back(Record{{"frame", frame}, {"problem", problem}});
  return Record{{"name", name}, {"frames", frames}, {"missing", missing}, {"bad", bad_list}};
}

void deliver_ready(NotificationClient& client, const std::string& path, const std::string& text,
                   bool silent, const std::string& thumb_path, bool send_file) {
  bool sent = false;
  // Stops at the first attempt that succeeds: the file when send_file is set, then the thumbnail
  // as a photo, then the bare text. An inner exception only marks that attempt as failed.
  try {
    if (send_file) {
      try {
        sent = client.send_file(path, client.file_takes_caption() ? text : std::string(),
                                client.file_takes_thumbnail() ? thumb_path : std::string(), silent);
      } catch (const std::exception& e) {
        console_line(std::string("send_file error: ") + e.what());
        sent = false;
      }
      // When the client's file sends carry no caption, the text follows as its own message, so a
      // successful file never loses the text.
      if (sent && !client.file_takes_caption()) client.send_message(text, silent);
    }
    if (!sent && !thumb_path.empty()) {
      try {
        sent = client.send_photo(thumb_path, text, silent);
      } catch (const std::exception& e) {
        console_line(std::string("send_photo error: ") + e.what());
        sent = false;
      }
    }
    // Reached when every earlier attempt failed or was skipped. An exception here, or from the
    // follow-up message above, is caught by the outer handler, which is what keeps the function
    // from throwing.
    if (!sent) client.send_message(text, silent);
  } catch (const std::exception& e) {
    console_line(std::string("Error notifying client: ") + e.what());
  }
}

}  // namespace talvex
