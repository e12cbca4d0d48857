// The driver settings program: one small dialog in which the user picks the
// audio buffer size and the MIDI IN light load, read from the first unit that
// answers and sent to every unit on OK or Apply. Started by the multimedia
// drivers and the control-panel applet as "PROGRAM.dat DrvConfig N". ANSI
// throughout, so the 98/ME build runs on Windows 98.
#include <windows.h>
#include <commctrl.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/unit_path.h"
#include "windows/setup/settings/build_table.h"
#include "windows/setup/settings/resource_ids.h"
#include "windows/setup/settings/settings_rules.h"

namespace settings {
namespace {

constexpr int kUnits = 4;
constexpr int kTextChars = 512;
// What the dialog's config holds until a unit has answered; ReadConfiguration also puts it into
// the requests it sends.
constexpr DriverConfig kInitialConfig = {1, 4, 1, 1, 0, 1, 0, 0};

// The state the dialog's handlers share. It lives on Run's stack and reaches DialogProc as a
// pointer, which holds because the dialog is modal and ends before Run returns. config is the
// working copy: pushes write it into the controls, pulls read it back.
struct SettingsDialog {
    HINSTANCE instance;
    const BuildTable* build;
    DriverConfig config;
    int device_present;
    HICON icon;
    mme::UnitPathA units[kUnits];
};

// ---- Messages -------------------------------------------------------------

void ShowMessage(const SettingsDialog& dialog, HWND owner, UINT text_id) {
    char text[kTextChars];
    char title[kTextChars];
    // A string that cannot be loaded becomes an empty one, so the box still appears and never
    // shows an uninitialised buffer.
    if (LoadStringA(dialog.instance, text_id, text, kTextChars) <= 0) {
        text[0] = 0;
    }
    if (LoadStringA(dialog.instance, dialog.build->title, title, kTextChars) <= 0) {
        title[0] = 0;
    }
    MessageBoxA(owner, text, title, MB_OK);
}

// ---- Units ----------------------------------------------------------------

int CountUnitsThatOpen(const SettingsDialog& dialog) {
    int count = 0;
    for (const mme::UnitPathA& unit : dialog.units) {
        count += mme::ProbeUnit(unit.path);
    }
    return count;
}

// The first unit that opens and answers the read supplies the configuration;
// false when none answered, or when it answered with Result 0.
bool ReadConfiguration(SettingsDialog& dialog) {
    for (const mme::UnitPathA& unit : dialog.units) {
        // The request works on a copy, so a unit that fails to answer leaves dialog.config as it
        // was for the next one.
        DriverConfigRequest request = {dialog.config, 0};
        if (mme::OneShotRequest(unit.path, TVKD_IOCTL_GET_CONFIG, &request, sizeof request)) {
            // The first answer ends the search even with Result 0: its configuration is taken
            // over, but the caller gets false and closes the dialog.
            dialog.config = request.Config;
            return request.Result != 0;
        }
    }
    return false;
}

// ---- Controls ---------------------------------------------------------------

LRESULT Send(HWND window, int id, UINT message, WPARAM w = 0, LPARAM l = 0) {
    return SendDlgItemMessageA(window, id, message, w, l);
}

void EnableControl(HWND window, int id, BOOL enable) { EnableWindow(GetDlgItem(window, id), enable); }

// Limits config in place through PushValues before showing it, so the working copy and the
// controls agree afterwards. It runs again whenever the buffer size or an adjustment's check box
// changes, because the limits and the enabled rows depend on them.
void PushToControls(SettingsDialog& dialog, HWND window) {
    const ControlValues values = PushValues(dialog.config);
    const int32_t limit = AdjustLimit(dialog.config.BufSize);
    // The range goes first, because a track bar keeps a new position within the range it has at
    // that moment.
    Send(window, IDC_BUF_SIZE, TBM_SETRANGE, TRUE, MAKELPARAM(0, kMaxBufSize));
    Send(window, IDC_BUF_SIZE, TBM_SETPOS, TRUE, values.track_position);
    Send(window, IDC_PLAY_ADJUST_ON, BM_SETCHECK, values.play_on ? BST_CHECKED : BST_UNCHECKED);
    Send(window, IDC_REC_ADJUST_ON, BM_SETCHECK, values.rec_on ? BST_CHECKED : BST_UNCHECKED);
    // The final TRUE makes the number signed: -12 passes through UINT and still appears as -12.
    SetDlgItemInt(window, IDC_PLAY_ADJUST, static_cast<UINT>(values.play_adjust), TRUE);
    SetDlgItemInt(window, IDC_REC_ADJUST, static_cast<UINT>(values.rec_adjust), TRUE);
    // WPARAM carries the lower end and LPARAM the upper: with a limit of 40 the arrows run from
    // -40 to 40.
    Send(window, IDC_PLAY_ADJUST_SPIN, UDM_SETRANGE32, static_cast<WPARAM>(-limit), limit);
    Send(window, IDC_REC_ADJUST_SPIN, UDM_SETRANGE32, static_cast<WPARAM>(-limit), limit);
    const BOOL play = values.play_on != 0;
    const BOOL rec = values.rec_on != 0;
    const int play_row[] = {IDC_PLAY_ADJUST_LABEL, IDC_PLAY_ADJUST_UNIT, IDC_PLAY_ADJUST_SPIN, IDC_PLAY_ADJUST};
    const int rec_row[] = {IDC_REC_ADJUST_LABEL, IDC_REC_ADJUST_UNIT, IDC_REC_ADJUST_SPIN, IDC_REC_ADJUST};
    // One loop serves both rows, so the two arrays must keep the same length as its bound.
    for (int i = 0; i < 4; ++i) {
        EnableControl(window, play_row[i], play);
        EnableControl(window, rec_row[i], rec);
    }
    Send(window, IDC_LIGHT_LOAD, BM_SETCHECK, values.light_load ? BST_CHECKED : BST_UNCHECKED);
}

// Leaves all limiting to PullValues. A number typed beyond the limit is therefore limited in
// config at once, but stays visible in the edit until the next push.
void PullFromControls(SettingsDialog& dialog, HWND window) {
    ControlValues values;
    values.track_position = static_cast<int32_t>(Send(window, IDC_BUF_SIZE, TBM_GETPOS));
    values.play_on = Send(window, IDC_PLAY_ADJUST_ON, BM_GETCHECK) == BST_CHECKED;
    // No success flag is requested, so empty text or text that is not a number reads as 0.
    values.play_adjust = static_cast<int32_t>(GetDlgItemInt(window, IDC_PLAY_ADJUST, nullptr, TRUE));
    values.rec_on = Send(window, IDC_REC_ADJUST_ON, BM_GETCHECK) == BST_CHECKED;
    values.rec_adjust = static_cast<int32_t>(GetDlgItemInt(window, IDC_REC_ADJUST, nullptr, TRUE));
    values.light_load = Send(window, IDC_LIGHT_LOAD, BM_GETCHECK) == BST_CHECKED;
    PullValues(values, dialog.config);
}

// Sends the dialog's configuration to every unit that opens: 2 when the
// change waits for a power cycle, 1 when it waits for the applications to
// close, else 0 (and when no unit answered, the dialog ends).
int ApplySettings(SettingsDialog& dialog, HWND window) {
    // Typing in an edit has no handler of its own, so a value typed just before OK reaches config
    // only through this pull.
    PullFromControls(dialog, window);
    ApplyMarks marks;
    for (const mme::UnitPathA& unit : dialog.units) {
        // Built anew for each unit, so that the Result one unit wrote is not sent on to the next.
        DriverConfigRequest request = {dialog.config, 0};
        if (mme::OneShotRequest(unit.path, TVKD_IOCTL_SET_CONFIG, &request, sizeof request)) {
            // A unit that does not answer leaves no mark; a single answer is enough to avoid the
            // CannotOpen message.
            marks.Answered(request.Result);
        }
    }
    switch (marks.Message()) {
        case ApplyMessage::CannotOpen:
            ShowMessage(dialog, window, dialog.build->cannot_open);
            // On the OK path OnCommand calls EndDialog once more with IDOK. Run ignores the
            // dialog's result, so both values lead to the same end.
            EndDialog(window, IDCANCEL);
            return 0;
        case ApplyMessage::PowerCycle:
            ShowMessage(dialog, window, dialog.build->power_cycle);
            break;
        case ApplyMessage::InUse:
            ShowMessage(dialog, window, dialog.build->in_use);
            break;
        case ApplyMessage::None:
            break;
    }
    return marks.Outcome();
}

// ---- The dialog -------------------------------------------------------------

BOOL OnInitDialog(SettingsDialog& dialog, HWND window) {
    SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(dialog.icon));
    SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(dialog.icon));
    // Ending the dialog while WM_INITDIALOG is handled keeps it from being shown, so the user sees
    // only the message box.
    if (CountUnitsThatOpen(dialog) == 0) {
        ShowMessage(dialog, window, dialog.build->cannot_open);
        EndDialog(window, IDCANCEL);
        return TRUE;
    }
    Send(window, IDC_PRODUCT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Tavrel Q-FORMA NQ"));
    Send(window, IDC_PRODUCT, CB_SETCURSEL, 0);
    if (ReadConfiguration(dialog)) {
        dialog.device_present = 1;
        // Nothing has been changed yet, so Apply starts grey. Filling the controls does not enable
        // it again: BM_SETCHECK sends no BN_CLICKED and TBM_SETPOS no WM_HSCROLL.
        EnableControl(window, IDC_APPLY, FALSE);
        PushToControls(dialog, window);
        char title[kTextChars];
        // When the string is missing, the window keeps the caption from its dialog template.
        if (LoadStringA(dialog.instance, dialog.build->title, title, kTextChars) > 0) {
            SetWindowTextA(window, title);
        }
    } else {
        ShowMessage(dialog, window, dialog.build->cannot_open);
        EndDialog(window, IDCANCEL);
    }
    // TRUE lets the system give the keyboard focus to the first control that can take it.
    return TRUE;
}

void OnCommand(SettingsDialog& dialog, HWND window, int id, int code) {
    switch (id) {
        case IDC_LIGHT_LOAD:
            if (code == BN_CLICKED) {
                // Only marks the change; the box itself is read at the next pull, at the latest in
                // ApplySettings.
                EnableControl(window, IDC_APPLY, TRUE);
            }
            break;
        case IDC_PLAY_ADJUST_ON:
        case IDC_REC_ADJUST_ON:
            if (code == BN_CLICKED) {
                EnableControl(window, IDC_APPLY, TRUE);
                // The pull sets the adjustment of a cleared box to 0, then the push shows that 0
                // and greys the row. Ticking the box again starts from 0, not from the earlier
                // value.
                PullFromControls(dialog, window);
                PushToControls(dialog, window);
            }
            break;
        case IDC_APPLY:
            // Probed again, since units can be unplugged while the dialog is open.
            if (CountUnitsThatOpen(dialog) == 0) {
                ShowMessage(dialog, window, dialog.build->cannot_open);
                EndDialog(window, IDCANCEL);
                break;
            }
            EnableControl(window, IDC_APPLY, FALSE);
            // A greyed button would otherwise keep the keyboard focus, so it moves to OK.
            // WM_NEXTDLGCTL also updates the default button, which a plain SetFocus would not do.
            SendMessageA(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(window, IDOK)), TRUE);
            ApplySettings(dialog, window);
            break;
        case IDOK:
            ApplySettings(dialog, window);
            EndDialog(window, IDOK);
            break;
        case IDCANCEL:
            EndDialog(window, IDCANCEL);
            break;
        default:  // the product list's selection changes nothing
            break;
    }
}

// A new buffer size brings a new adjustment limit, hence the pull and push. If the limit falls
// from 40 to 20, an adjustment of 30 becomes 20 in config and in the edit; moving the bar back
// does not restore the 30.
void OnTrackBarMoved(SettingsDialog& dialog, HWND window) {
    const int32_t position = static_cast<int32_t>(Send(window, IDC_BUF_SIZE, TBM_GETPOS));
    dialog.config.BufSize = position < 0 ? 0 : position > kMaxBufSize ? kMaxBufSize : position;
    PullFromControls(dialog, window);
    PushToControls(dialog, window);
    EnableControl(window, IDC_APPLY, TRUE);
}

// The icon, centred, while the dialog is minimised.
void PaintIconic(const SettingsDialog& dialog, HWND window) {
    PAINTSTRUCT paint;
    // BeginPaint and EndPaint also validate the window; without the pair WM_PAINT would keep
    // arriving.
    HDC dc = BeginPaint(window, &paint);
    SendMessageA(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(window, &client);
    // The + 1 rounds an odd gap up: a 32-pixel icon in 35 pixels gets (35 - 32 + 1) / 2 = 2.
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, dialog.icon);
    EndPaint(window, &paint);
}

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_INITDIALOG) {
        // Stored before OnInitDialog runs, because filling the controls already sends messages
        // back to this procedure.
        SetWindowLongPtrA(window, DWLP_USER, l);
        return OnInitDialog(*reinterpret_cast<SettingsDialog*>(l), window);
    }
    auto* dialog = reinterpret_cast<SettingsDialog*>(GetWindowLongPtrA(window, DWLP_USER));
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, when no pointer is stored
    // yet.
    if (!dialog) {
        return FALSE;
    }
    switch (message) {
        case WM_COMMAND:
            OnCommand(*dialog, window, LOWORD(w), HIWORD(w));
            return TRUE;
        case WM_HSCROLL:
            // For a control's message l is the control's window, so scrolling from anything but
            // the track bar is left to the default handling.
            if (reinterpret_cast<HWND>(l) == GetDlgItem(window, IDC_BUF_SIZE)) {
                OnTrackBarMoved(*dialog, window);
                return TRUE;
            }
            return FALSE;
        case WM_NOTIFY: {
            const NMHDR* header = reinterpret_cast<const NMHDR*>(l);
            if (header->code == UDN_DELTAPOS &&
                (header->idFrom == IDC_PLAY_ADJUST_SPIN || header->idFrom == IDC_REC_ADJUST_SPIN)) {
                EnableControl(window, IDC_APPLY, TRUE);
                // An up-down control asks before it moves, and a nonzero result would refuse the
                // step. A dialog procedure hands such a result over in DWLP_MSGRESULT and returns
                // TRUE.
                SetWindowLongPtrA(window, DWLP_MSGRESULT, FALSE);  // the change is allowed
                return TRUE;
            }
            return FALSE;
        }
        case WM_PAINT:
            if (IsIconic(window)) {
                PaintIconic(*dialog, window);
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            // One of the few messages whose result a dialog procedure returns directly instead of
            // through DWLP_MSGRESULT.
            return reinterpret_cast<INT_PTR>(dialog->icon);
        default:
            return FALSE;
    }
}

// ---- Start-up ---------------------------------------------------------------

struct ActivateSearch {
    const char* title;
    // Without the terminating NUL, as LoadStringA returns it.
    int length;
};

// The first top-level window whose text begins with the title comes to the
// front, and the search stops.
BOOL CALLBACK ActivateRunningInstance(HWND window, LPARAM l) {
    const auto* search = reinterpret_cast<const ActivateSearch*>(l);
    char text[kTextChars];
    const int length = GetWindowTextA(window, text, kTextChars);
    // TRUE continues the enumeration; windows without any text end here too.
    if (length < search->length) {
        return TRUE;
    }
    for (int i = 0; i < search->length; ++i) {
        if (text[i] != search->title[i]) {
            return TRUE;
        }
    }
    ShowWindow(window, SW_SHOW);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    return FALSE;
}

// The mutex name: the program's full path without its backslashes.
void MutexName(char* name, int capacity) {
    char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // Older Windows versions return MAX_PATH for a path that was cut and may leave out the NUL, so
    // it is set here. The buffer has one extra element for that case.
    path[length < MAX_PATH ? length : MAX_PATH] = 0;
    int at = 0;
    for (const char* c = path; *c && at < capacity - 1; ++c) {
        // In a kernel object's name a backslash ends a namespace prefix such as Global, so the
        // plain path cannot serve. C:\A\b.exe becomes C:Ab.exe.
        if (*c != '\\') {
            name[at++] = *c;
        }
    }
    name[at] = 0;
}

UINT Run() {
    // Registers the window classes of the track bar and the up-down controls; a dialog whose
    // template uses an unregistered class is not created.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);

    CommandWords words;
    SplitWords(SkipProgramName(GetCommandLineA()), words);
    // Checked before the mutex, so a start with other words neither opens a dialog nor brings a
    // running one to the front.
    if (!IsSettingsCommand(words)) {
        return 0;
    }

    const HINSTANCE instance = GetModuleHandleA(nullptr);
    char name[MAX_PATH + 1];
    MutexName(name, sizeof name);
    // Made and checked in one step, so two starts at once cannot both run.
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    // GetLastError has to be read before any other call can change it. If no mutex could be made,
    // the program goes on without the guard against a second start.
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        char title[kTextChars];
        const int length = LoadStringA(instance, kBuild.title, title, kTextChars);
        // An empty title would match the first window enumerated, so the search needs at least one
        // character. It finds the running dialog because OnInitDialog sets the same string as its
        // caption.
        if (length > 0) {
            ActivateSearch search = {title, length};
            EnumWindows(ActivateRunningInstance, reinterpret_cast<LPARAM>(&search));
        }
        CloseHandle(mutex);
        return 0;
    }

    SettingsDialog dialog = {};
    dialog.instance = instance;
    dialog.build = &kBuild;
    dialog.config = kInitialConfig;
    dialog.icon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_SETTINGS));
    // The paths must be ready before the dialog starts, since OnInitDialog probes them at once.
    for (int i = 0; i < kUnits; ++i) {
        mme::BuildUnitPath(dialog.units[i], i, kBuild.kernel_prefix);
    }
    DialogBoxParamA(instance, MAKEINTRESOURCEA(kBuild.dialog), nullptr, DialogProc,
                    reinterpret_cast<LPARAM>(&dialog));
    // Held until the dialog has ended, so that a second start finds it for that whole time.
    if (mutex) {
        CloseHandle(mutex);
    }
    return 0;
}

}  // namespace
}  // namespace settings

// Receives no arguments, which is why Run takes its words from GetCommandLineA; Run's value
// becomes the exit code.
extern "C" void SettingsEntry() { ExitProcess(settings::Run()); }
