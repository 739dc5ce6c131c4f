// The thirteen watched folders (settings section DATA) in the order a run
// processes them, and the portal route of each document category. Defined
// once here for the worker, the window and the saving of the configuration.
#pragma once

#include <array>
#include <string_view>

#include "config/settings.h"

namespace sz {

// 0..7: the kind of document a folder holds; selects the upload route.
using DocumentCategory = int;

inline constexpr std::array<std::string_view, 8> UploadRoutes = {
    "api/docs/nfenfce/upload",
    "api/docs/cte/upload",
    "api/docs/mdfe/upload",
    "api/docs/eventos/nfenfce/upload",
    "api/docs/eventos/cte/upload",
    "api/docs/inutilizacao/nfenfce/upload",
    "api/docs/inutilizacao/cte/upload",
    "api/docs/nfe/upload",
};

struct WatchedFolder {
  std::string_view key;  // settings key in section DATA, also the field's name
  DocumentCategory category;
};

inline constexpr std::string_view kDataSection = "DATA";

inline constexpr std::array<WatchedFolder, 13> kWatchedFolders = {{
    {"nfenfce_upload_xml_1", 0},
    {"nfenfce_upload_xml_2", 0},
    {"cte_upload_xml", 1},
    {"mdfe_upload_xml", 2},
    {"events_upload_nfenfce_xml_1", 3},
    {"events_upload_nfenfce_xml_2", 3},
    {"events_upload_cte_xml_1", 4},
    {"events_upload_cte_xml_2", 4},
    {"events_upload_cte_xml_3", 4},
    {"inutilization_upload_nfenfce_xml_1", 5},
    {"inutilization_upload_nfenfce_xml_2", 5},
    {"inutilization_upload_cte_xml", 6},
    {"nfe_upload_xml_1", 7},
}};

// The watched folders are the DATA rows of the settings table, in its order.
consteval bool WatchedFoldersAreTheDataSettings() {
  size_t next = 0;
  for (const SettingRow& row : kSettings) {
    if (row.section != kDataSection) continue;
    if (next == kWatchedFolders.size() || kWatchedFolders[next].key != row.key) return false;
    ++next;
  }
  return next == kWatchedFolders.size();
}
static_assert(WatchedFoldersAreTheDataSettings());

// True when `rows` (anything with a `key` per element, such as a window's
// folder fields) holds exactly one element for each watched folder.
template <class Rows>
constexpr bool EachWatchedFolderHasOneRow(const Rows& rows) {
  if (std::size(rows) != kWatchedFolders.size()) return false;
  for (const auto& folder : kWatchedFolders) {
    int found = 0;
    for (const auto& row : rows) found += row.key == folder.key ? 1 : 0;
    if (found != 1) return false;
  }
  return true;
}

}  // namespace sz
