// frmMain, the program's one window, and its fixed layout.
//
// Each platform provides RunMainWindow in its own source (frm_main_fltk.cc,
// frm_main_win32.cc); the layout and texts below are shared so that both
// windows look and read the same.
#ifndef QUARLEX_UI_FRM_MAIN_H_
#define QUARLEX_UI_FRM_MAIN_H_

#include <string_view>

#include "platform/file_services.h"
#include "platform/name_converter.h"

namespace quarlex {

namespace frm_main {

inline constexpr std::string_view kCaption = "Quarlex by Velmor";
inline constexpr std::string_view kLabel1Text =
    "Enter Ragnarok Dir (C:\\Program Files\\Gravity\\RagnarokOnline\\)";
inline constexpr std::string_view kLabel3Text = "Status";
inline constexpr std::string_view kCommand1Caption = "Unpack";

// Geometry in twips (1/1440 inch). Every control spans the full width.
inline constexpr int kClientWidthTwips = 4695;
inline constexpr int kClientHeightTwips = 1710;

struct ControlLayout {
  int top_twips;
  int height_twips;
  int tab_index;
};
inline constexpr ControlLayout kLabel1 = {0, 255, 1};
inline constexpr ControlLayout kText1 = {240, 285, 0};
inline constexpr ControlLayout kCommand1 = {600, 375, 2};
inline constexpr ControlLayout kLabel3 = {1080, 255, 3};
inline constexpr ControlLayout kProgressBar1 = {1440, 255, 4};

// Twips to pixels at `dpi` dots per inch (15 twips a pixel at 96 DPI).
constexpr int TwipsToPixels(int twips, int dpi) { return (twips * dpi + 720) / 1440; }

}  // namespace frm_main

// Shows frmMain and runs its event loop until the window is closed. A click
// on Command1 runs the Unpack command on the window's thread. Closing the
// window during a run stops the run at its next event point, on its failure
// path. Returns the process exit status.
int RunMainWindow(FileServices& files, NameConverter& names, int argc, char** argv);

}  // namespace quarlex

#endif  // QUARLEX_UI_FRM_MAIN_H_
