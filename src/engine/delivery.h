// What leaves the program for one target: the texts of a report, and the order in which a
// finished render is offered (the file, else the picture, else the text).
#pragma once

#include <string>

namespace talvex {

class NotificationClient;

std::string compose_ready_text(const std::string& display_name, const std::string& folder,
                               const std::string& time_text, const std::string& metadata);
std::string compose_failure_text(const std::string& file_name, const std::string& folder,
                                 const std::string& time_text, const std::string& reason);

// Never throws: a failure is a console line.
void deliver_ready(NotificationClient& client, const std::string& path, const std::string& text,
                   bool silent, const std::string& thumb_path, bool send_file);

}  // namespace talvex
