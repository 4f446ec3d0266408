// What leaves the program for one target: the texts of a report, and the order in which a
// finished render is offered (the file, else the picture, else the text).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.h"

namespace talvex {

class NotificationClient;

// What a report is about; each target chooses which of these it takes.
enum class EventKind {
  finished,
  sequence_started,
  sequence_completed,
  sequence_progress,
  failed,
  job_completed,
  job_failed,
  job_canceled,
  job_progress
};

// The member of a target's `events` object that stands for `kind`.
std::string_view event_key(EventKind kind);
// Whether `target` takes `kind`: no `events` object, or no member for it, means yes, so records
// written before the choice existed get everything; job progress alone is taken only when asked.
bool target_takes(const Record& target, EventKind kind);

std::string compose_ready_text(const std::string& display_name, const std::string& folder,
                               const std::string& time_text, const std::string& metadata,
                               const std::string& details = {});
std::string compose_failure_text(const std::string& file_name, const std::string& folder,
                                 const std::string& time_text, const std::string& reason);

// A running sequence's progress line, with where and when.
std::string compose_progress_text(const std::string& progress, const std::string& folder,
                                  const std::string& time_text);

// The targets of `targets` that take `kind`, in order.
std::vector<Record> targets_taking(const std::vector<Record>& targets, EventKind kind);

// The event as programs read it: `kind`, `file`, `folder` and `time` (now, ISO 8601 with its
// offset); the caller adds `sequence`, `job` and `metadata` where it knows them, the queue `text`.
Record event_document(EventKind kind, const std::string& path, const std::string& folder);

// A ready text's metadata block as fields: duration (seconds), width, height, fps, video_codec,
// audio_codec, each where the block has it; an empty object for "".
Record metadata_fields(const std::string& metadata);

// A completed sequence as programs read it: its name, distinct frames, the missing frame numbers
// and the bad frames with what is wrong with each.
Record sequence_fields(const std::string& name, std::size_t frames,
                       const std::vector<std::string>& missing,
                       const std::vector<std::pair<std::string, std::string>>& bad);

// Never throws: a failure is a console line.
void deliver_ready(NotificationClient& client, const std::string& path, const std::string& text,
                   bool silent, const std::string& thumb_path, bool send_file);

}  // namespace talvex
