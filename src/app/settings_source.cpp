/*
 * Turns a settings file into what the windowless commands need. read_settings_file loads and
 * checks the JSON object, resolve_outside_secrets fills in secrets from stores beside it,
 * secret_sources words where each secret came from, and watch_requests splits the result into one
 * watch per folder. An empty path means the program's own settings file throughout. Any other path
 * is read as given, and its folder is used for relative CA files and secrets.json. Reading and
 * splitting report failure as a sentence in error.
 */
#include "app/settings_source.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <memory>

#include "common/record_id.h"
#include "core/config.h"
#include "engine/engine_window.h"
#include "integrations/endpoints.h"

namespace talvex {

std::optional<Record> read_settings_file(const QString& path, QString* error) {
  const bool own = path.isEmpty();
  const QString file = own ? QString::fromStdString(CONFIG_PATH().string()) : path;
  const QFileInfo info(file);
  // The checks run from broadest to narrowest, so a missing path, a directory and a special file
  // each get their own message. For the own file, the message points to the window or to --config.
  if (!info.exists()) {
    *error = own ? QStringLiteral(
                       "No settings file at %1: set Talvex up in its window first, or "
                       "pass --config PATH.")
                       .arg(file)
                 : QStringLiteral("No settings file at %1.").arg(file);
    return std::nullopt;
  }
  if (info.isDir()) {
    *error = QStringLiteral("%1 is a directory, not a settings file.").arg(file);
    return std::nullopt;
  }
  // A FIFO or a device would block the read or never end it.
  if (!info.isFile()) {
    *error = QStringLiteral("%1 is not a regular file.").arg(file);
    return std::nullopt;
  }
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("Cannot read %1: %2").arg(file, in.errorString());
    return std::nullopt;
  }
  const QByteArray bytes = in.readAll();
  // A target's relative CA file lies beside the settings, wherever the command was started.
  endpoints::set_settings_folder(info.absolutePath().toStdString());
  // With exceptions off, malformed JSON yields a discarded record instead of throwing. Valid JSON
  // that is not an object, such as an array, is refused the same way.
  Record rec = Record::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                             /*allow_exceptions=*/false);
  if (rec.is_discarded() || !rec.is_object()) {
    *error = QStringLiteral("%1 is not a settings file (it must hold one JSON object).").arg(file);
    return std::nullopt;
  }
  // The own file gets the window's migrations; another file only the defaults of missing keys.
  if (own) return read_config();
  // Kept in a variable: before C++23 a range-for does not keep a temporary alive for .items().
  const Record defaults = DEFAULT_CONFIG();
  // Only top-level keys missing from the file are filled, so a file holding just targets and a
  // folder gets every other default while keeping what it sets.
  for (const auto& [key, value] : defaults.items())
    if (!rec.contains(key)) rec[key] = value;
  // Not written back: a target without an id keeps the one its content gives.
  if (auto it = rec.find("targets"); it != rec.end()) assign_record_ids(*it);
  return rec;
}

std::vector<SecretOrigin> resolve_outside_secrets(Record& settings, const QString& path,
                                                  bool with_keyring) {
  // secrets.json is looked for beside the settings in use: in the settings folder for the own
  // file, else in the folder of the given path.
  const std::filesystem::path folder =
      path.isEmpty() ? CONFIG_DIR()
                     : std::filesystem::path(QFileInfo(path).absolutePath().toStdString());
  std::unique_ptr<SecretStore> credentials =
      credentials_store(qEnvironmentVariable("CREDENTIALS_DIRECTORY").toStdString());
  std::unique_ptr<SecretStore> file = secrets_file_store(folder / "secrets.json");
  // The stores go to resolve_secrets in this order. A null pointer stands where the keyring is not
  // wanted, and the unique_ptrs keep every store alive through the call.
  std::unique_ptr<SecretStore> keyring = with_keyring ? keyring_store() : nullptr;
  return resolve_secrets(settings, {credentials.get(), file.get(), keyring.get()});
}

std::map<std::string, QString> secret_sources(const std::vector<SecretOrigin>& origins) {
  std::map<std::string, QString> sources;
  for (const SecretOrigin& origin : origins) {
    if (!origin.resolved()) continue;
    // Resolved origins are grouped by owner_id into one line each, so two for one target give
    // "token from A, password from B". An owner with none resolved gets no entry.
    QString& text = sources[origin.owner_id];
    if (!text.isEmpty()) text += QStringLiteral(", ");
    text += QStringLiteral("%1 from %2")
                .arg(QString::fromStdString(origin.field), QString::fromStdString(origin.source));
  }
  return sources;
}

std::vector<WatchRequest> watch_requests(const Record& settings, QString* error) {
  const Record* targets = find_key(settings, "targets");
  // A missing, non-array or empty targets list fails before any folder is looked at.
  if (!targets || !targets->is_array() || targets->empty()) {
    *error = QStringLiteral(
        "The settings have no notification targets: add one on the "
        "Notifications screen of the window.");
    return {};
  }
  // Without watch_mode, the single-folder mode applies.
  const std::string mode = get_string(settings, "watch_mode", "folder");
  std::vector<WatchRequest> requests;
  if (mode == "multi_folder") {
    const Record* folders = find_key(settings, "watch_folders");
    int index = 0;
    // A missing or non-array watch_folders value is walked as an empty list, which ends in the
    // error below.
    for (const Record& folder : folders && folders->is_array() ? *folders : Record::array()) {
      // The index counts every entry, skipped ones too, so an id follows the entry's position.
      // With a non-object first entry and a valid second one, the single request is folder_1.
      const int i = index++;
      if (!folder.is_object()) continue;
      std::string path = get_string(folder, "path");
      if (path.empty()) path = get_string(folder, "watch_folder");
      if (path.empty()) continue;
      // Each request copies the folder's own record and adds the shared targets and the path under
      // watch_folder.
      Record fs = folder;
      fs["watch_folder"] = path;
      fs["watch_mode"] = "multi_folder";
      fs["targets"] = *targets;
      requests.push_back({QStringLiteral("folder_%1").arg(i), std::move(fs)});
    }
    // The error is set, and the empty list is still returned, as with the early returns.
    if (requests.empty())
      *error = QStringLiteral(
          "The settings name no folder to watch: every folder of the "
          "multiple-folders mode has an empty path.");
    return requests;
  }
  std::string path = get_string(settings, "path");
  if (path.empty()) path = get_string(settings, "watch_folder");
  if (path.empty()) {
    *error = mode == "file" ? QStringLiteral("The settings name no file to watch.")
                            : QStringLiteral("The settings name no folder to watch.");
    return {};
  }
  // The whole settings record is copied, so the single watch sees every top-level key. Any mode
  // other than file, including an unknown one, watches a folder.
  Record fs = settings;
  fs["watch_folder"] = path;
  fs["watch_mode"] = mode == "file" ? "file" : "folder";
  // A single file has no subfolders, whatever the stored flag says.
  if (mode == "file") fs["recursive"] = false;
  requests.push_back({MAIN_FOLDER_ID, std::move(fs)});
  return requests;
}

}  // namespace talvex
