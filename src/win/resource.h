// Identifiers shared by the window and its resource script.
#pragma once

#define SZ_IDI_APP 1
#define SZ_IDI_TRAY_RED 10
#define SZ_IDI_TRAY_GREEN 11
#define SZ_IDI_FOLDER 12
#define SZ_IDI_LOGO 13
#define SZ_IDI_SYNC 20
#define SZ_IDI_ERASE 21
#define SZ_IDI_LOG 22
#define SZ_IDI_SAVE 23

// Control identifiers: the test program that inspects the window uses them.
#define SZ_ID_TABS 900
#define SZ_ID_LOG 901
#define SZ_ID_URL 902
#define SZ_ID_START_WITH_WINDOWS 903
#define SZ_ID_LOGO 904
#define SZ_ID_INDICATOR 905
#define SZ_ID_SYNC 1001
#define SZ_ID_ERASE 1002
#define SZ_ID_OPEN_LOG 1003
#define SZ_ID_SAVE 1004
// Row i's field is SZ_ID_FIELD + i, its folder button SZ_ID_PICK + i.
#define SZ_ID_FIELD 200
#define SZ_ID_PICK 300
// The tray menu's "Sair".
#define SZ_ID_QUIT 2000
