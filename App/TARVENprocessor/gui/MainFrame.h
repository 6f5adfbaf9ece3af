// CMainFrame: the main window. A ribbon with the "Batch Process" and "Task" panels, an
// application menu (Run, Break, Abort, Exit), the "Application Look" menu of all nine looks,
// the "Style" menu of the four 2007 looks and the About button on the tab row, and the task
// list below. It owns the batch timer (one second; each
// tick hands over the waiting child messages and steps the batch) and a short timer that
// hands over child messages and keeps the commands' enabled states current.
#pragma once

#include "TARVENprocessor/BatchDocument.h"

#include <wx/frame.h>
#include <wx/timer.h>

#include <deque>
#include <map>
#include <string>

class CTARVENprocessorView;
class ProfileSettings;
class TabRowButton;
class wxMenu;
class wxRibbonBar;
class wxRibbonButtonBar;
class wxRibbonButtonBarEvent;
class wxRibbonPage;

class CMainFrame : public wxFrame, public BatchWindow {
public:
    CMainFrame(CTARVENprocessorDoc& document, ProfileSettings* settings, BatchMessages* messages);
    ~CMainFrame() override;

    void StartTimer(int id, unsigned milliseconds) override;
    void StopTimer(int id) override;
    void SetDocumentTitle(const std::wstring& title) override;
    void RepaintActiveView() override;
    TaskListControl* ActiveList() override;
    bool AskAbortRunningTasks() override;
    void ShowMessage(const std::wstring& text) override;
    void PostNotice(const std::wstring& text) override;
    // Ends every modal dialog and message box (as Cancel), for the end of the program.
    void EndModalWindows();
    // Whether a menu of the tab row is open (its loop runs inside the caller).
    bool InPopupMenu() const { return m_InPopupMenu; }

    CTARVENprocessorView* View() { return m_View; }
    wxRibbonBar* Ribbon() { return m_Ribbon; }
    // The button bar that holds a ribbon command; null for other ids.
    wxRibbonButtonBar* ButtonBarOf(int command);
    void UpdateCommandStates();
    int Look() const { return m_Look; }
    // Changes the ribbon's look (210..218); a look the user chose is remembered as
    // "ApplicationLook" (`remember`), the one read at the start is not written back.
    void ApplyLook(int id, bool remember = true);
    // Opens a batch file (which holds nothing: only the title changes); a file that cannot
    // be opened is reported in a message box. The path keeps the bytes of its name.
    bool OpenDocumentFile(const std::wstring& path);
    // The application menu: Run, Break, Abort (enabled as their commands are), then Exit.
    // Menu item ids must stay below 0x7fff, so the batch commands appear under ids of
    // their own that OnMenuCommand maps back.
    wxMenu* CreateApplicationMenu();
    // The "Application Look" menu: the nine looks as radio items, the current one selected.
    wxMenu* CreateLookMenu();
    // The ribbon's "Style" menu: the four 2007 looks, the current one selected when it is one.
    wxMenu* CreateStyleMenu();
    // The tab row's buttons, for tests: the application button, "Application Look", "Style".
    wxWindow* FileButton();
    wxWindow* LookButton();
    wxWindow* StyleButton();
    wxWindow* AboutButton();
    // Where the ribbon drew the "Home" tab (ribbon coordinates).
    wxRect HomeTabRect() const;
    wxRibbonPage* HomePage() { return m_Home; }

private:
    void BuildRibbon();
    void PlaceTabRowButtons();
    void UpdateMinimumSize();
    void OnRibbonButton(wxRibbonButtonBarEvent& event);
    void OnBatchTimer(wxTimerEvent& event);
    void OnMessageTimer(wxTimerEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnDropFiles(wxDropFilesEvent& event);
    void OnMenuCommand(wxCommandEvent& event);
    void ShowApplicationMenu();
    void ShowLookMenu();
    void ShowStyleMenu();
    void PopupBelow(wxMenu* menu, wxWindow* button);
    void ShowAbout();
    void ShowNotices();

    CTARVENprocessorDoc& m_Document;
    ProfileSettings* m_Settings;
    BatchMessages* m_Messages;
    wxRibbonBar* m_Ribbon = nullptr;
    wxRibbonPage* m_Home = nullptr;
    std::map<int, wxRibbonButtonBar*> m_Bars;
    TabRowButton* m_FileButton = nullptr;
    TabRowButton* m_LookButton = nullptr;
    TabRowButton* m_StyleButton = nullptr;
    TabRowButton* m_AboutButton = nullptr;
    CTARVENprocessorView* m_View = nullptr;
    wxTimer m_BatchTimer;
    wxTimer m_MessageTimer;
    int m_Look;
    std::deque<std::wstring> m_Notices;  // waiting to be shown, one box after the other
    bool m_NoticesScheduled = false;
    bool m_InPopupMenu = false;
};
