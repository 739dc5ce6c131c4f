// The main window's form, described once for every toolkit: its title, the
// "Caminhos" tabs with one row per watched folder (caption, the settings key
// the row edits, the name of its folder button), the fields under them and
// the four command buttons, each with its caption and its place. Each
// front-end (the Qt window, the Win32 window) draws this table with its own
// controls; no text or place of the window is written anywhere else.
//
// Places are in pixels at 96 DPI, relative to the control that holds them:
// the window's client area, a group box, or a tab's page.
#pragma once

#include <array>
#include <string_view>

#include "sync/folders.h"

namespace sz::form {

struct Rect {
  int x, y, w, h;
};

inline constexpr std::string_view kTitle = "Sync - Zelcora";
inline constexpr int kClientWidth = 932;
inline constexpr int kClientHeight = 448;

// The folder picker's title (also the tooltip of each row's folder button)
// and its button that takes the folder.
inline constexpr std::string_view kPickFolderTitle = "Selecione o Diretório";
inline constexpr std::string_view kPickFolderAccept = "Selecione";
// The tray icon's menu: its one entry ends the program.
inline constexpr std::string_view kQuitCaption = "Sair";

// ------------------------------------------------------------- "Caminhos"

inline constexpr std::string_view kPathsCaption = "Caminhos";
inline constexpr Rect kPathsGroup = {8, 4, 449, 337};
inline constexpr Rect kTabsInGroup = {8, 20, 433, 309};
inline constexpr std::array<std::string_view, 4> kTabs = {"Config. NFe", "Config. NFCe", "Config. CTe",
                                                          "Config. MDFe"};

// One folder row: its tab, caption, the settings key (section DATA) its
// field edits, and its folder button's name.
struct FolderRow {
  int tab;
  std::string_view caption;
  std::string_view key;
  std::string_view button;
};

// Top to bottom within each tab.
inline constexpr std::array<FolderRow, 13> kRows = {{
    {0, "Pasta Arquivos Enviadas", "nfenfce_upload_xml_1", "btn_nfe_xml"},
    {0, "Pasta Arquivos Cancelamentos", "events_upload_nfenfce_xml_1", "btn_nfe_cancel"},
    {0, "Pasta Arquivos Inutilização", "inutilization_upload_nfenfce_xml_1", "btn_nfe_inutili"},
    {0, "Pasta Arquivos Compra", "nfe_upload_xml_1", "btn_nfe_entrada"},
    {1, "Pasta Arquivos Enviadas", "nfenfce_upload_xml_2", "btn_nfce_xml"},
    {1, "Pasta Arquivos Cancelamentos", "events_upload_nfenfce_xml_2", "btn_nfce_cancel"},
    {1, "Pasta Arquivos Inutilização", "inutilization_upload_nfenfce_xml_2", "btn_nfce_inutili"},
    {2, "Pasta Arquivos Enviadas", "cte_upload_xml", "btn_cte_xml"},
    {2, "Pasta Arquivos Cancelamentos", "events_upload_cte_xml_1", "btn_cte_cancel"},
    {2, "Pasta Arquivos Carta Correção", "events_upload_cte_xml_2", "btn_cte_carta"},
    {2, "Pasta Arquivos Inutilização", "inutilization_upload_cte_xml", "btn_cte_inutili"},
    {2, "Pasta Arquivos Eventos", "events_upload_cte_xml_3", "btn_cte_eventos"},
    {3, "Pasta Arquivos Enviadas", "mdfe_upload_xml", "btn_mdfe_xml"},
}};
static_assert(EachWatchedFolderHasOneRow(kRows), "each watched folder needs one row in the window");

// A row's caption, field and folder button on its tab's page; `index` counts
// the rows above it on the same tab.
inline constexpr int kRowPitch = 52;
constexpr Rect RowCaption(int index) { return {12, 10 + index * kRowPitch, 337, 16}; }
constexpr Rect RowField(int index) { return {12, 10 + index * kRowPitch + 18, 337, 23}; }
constexpr Rect RowButton(int index) { return {355, 10 + index * kRowPitch + 17, 32, 25}; }

// ------------------------------------------------------------------ "Log."

inline constexpr std::string_view kLogCaption = "Log.";
inline constexpr Rect kLogGroup = {475, 4, 449, 337};
inline constexpr Rect kLogInGroup = {8, 20, 433, 309};

// ---------------------------------------------------- under "Caminhos"

inline constexpr std::string_view kUrlCaption = "URL do painel Zelcora";  // in bold
inline constexpr Rect kUrlLabel = {8, 352, 240, 16};
// The URL field's text until the settings are shown.
inline constexpr std::string_view kUrlPlaceholder = "Edit1";
inline constexpr Rect kUrlField = {8, 370, 240, 23};
inline constexpr std::string_view kStartAtLoginCaption = "Iniciar com Windows ";
inline constexpr Rect kStartAtLoginBox = {8, 404, 180, 20};
inline constexpr Rect kLogo = {262, 352, 130, 88};
inline constexpr Rect kIndicator = {400, 362, 64, 64};

// ------------------------------------------------------ the command buttons

enum class Command { kExecute, kDeleteLogs, kOpenLog, kSaveConfig };

// Each button shows its image (resources/<image>.svg, 32x32) above its caption.
struct CommandButton {
  Command command;
  std::string_view name;
  std::string_view caption;
  std::string_view image;
  Rect place;  // in kButtonsGroup
};

inline constexpr Rect kButtonsGroup = {475, 345, 449, 95};
inline constexpr std::array<CommandButton, 4> kButtons = {{
    {Command::kExecute, "Button1", "Executar Sync.", "globe_upload", {14, 20, 100, 62}},
    {Command::kDeleteLogs, "Button2", "Apagar LOG", "eraser", {122, 20, 100, 62}},
    {Command::kOpenLog, "Button3", "LOG.TXT", "log_document", {230, 20, 100, 62}},
    {Command::kSaveConfig, "Button12", "Gravar Config.", "check", {338, 20, 100, 62}},
}};

}  // namespace sz::form
