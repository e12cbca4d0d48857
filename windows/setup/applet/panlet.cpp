// The control-panel applet of the 98/ME package: one icon that starts the
// driver settings program. Its only export is CPlApplet.
#include <windows.h>
#include <cpl.h>

#include "windows/mme/unit_path.h"
#include "windows/setup/applet/panlet_ids.h"

namespace {

// Both forms of the start-with-parameters message count as one.
bool IsStartWithParameters(UINT message) { return message == CPL_STARTWPARMSA || message == CPL_STARTWPARMSW; }

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

extern "C" LONG APIENTRY CPlApplet(HWND, UINT message, LPARAM applet, LPARAM info) {
    switch (message) {
        case CPL_INIT:
            return 1;
        case CPL_GETCOUNT:
            return 1;
        case CPL_INQUIRE:
            if (applet == 0) {
                CPLINFO* cpl = reinterpret_cast<CPLINFO*>(info);
                cpl->idIcon = IDI_PANLET;
                cpl->idName = IDS_PANLET_NAME;
                cpl->idInfo = IDS_PANLET_INFO;
                cpl->lData = 0;
            }
            return 0;
        case CPL_DBLCLK:
            if (applet == 0) {
                mme::StartSettingsProgram(mme::SettingsProgram::Tvcf6360, 0, true);
            }
            return 0;
        default:
            // Started with parameters: 1 tells the control panel that the
            // applet ran, so that it does not send CPL_DBLCLK as well.
            if (IsStartWithParameters(message) && applet == 0) {
                mme::StartSettingsProgram(mme::SettingsProgram::Tvcf6360, 0, true);
                return 1;
            }
            return 0;
    }
}
