/*
 * Builds the main window and connects its controls to the batch document. Ribbon buttons, menu
 * items and accelerators end in the document's OnCommand or in a handler of the frame, and the
 * document calls back through the BatchWindow methods for its timer, title, list and message
 * boxes. Two timers drive the rest: one delivers child messages and steps the batch, the other
 * delivers messages between steps. Enabled states are not pushed by the document, so handlers call
 * UpdateCommandStates after they may have changed something. The ribbon and the list must exist
 * before a look is applied, because that lays out both.
 */
#include "MainFrame.h"

#include "Art.h"
#include "Dialogs.h"
#include "ListView.h"
#include "TARVENprocessor/Looks.h"

#include <wx/accel.h>
#include <wx/dcbuffer.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/ribbon/art.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/panel.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <functional>
#include <memory>

namespace {

// The ids keep the two timers' events apart when they are bound; they are not the timer ids the
// document uses, which StartTimer and StopTimer translate.
enum { kBatchTimerId = 100, kMessageTimerId = 101 };
constexpr int kLeftMargin = 58;
constexpr int kStyleWidth = 60, kAboutWidth = 24, kLookWidth = 124;
// The space kept free to the right of the tabs: 124 + 60 + 24 + 8 = 216 pixels, the last 8 for the
// gaps around the three buttons. A wider button needs only its own constant changed.
constexpr int kRightMargin = kLookWidth + kStyleWidth + kAboutWidth + 8;

// The batch commands' ids (32771..32779) are beyond what a menu item may carry.
constexpr int kMenuCommandOffset = 30000;

const int kRibbonCommands[] = {ID_BATCH_RUN,    ID_BATCH_BREAK, ID_BATCH_ABORT, ID_TASK_ADD,  ID_TASK_MOVEUP,
                               ID_TASK_MOVEDOWN, ID_TASK_EDIT,   ID_TASK_DELETE, ID_TASK_LOG};

const wchar_t* CommandText(int command)
{
    switch (command) {
    case ID_BATCH_RUN: return L"Run";
    case ID_BATCH_BREAK: return L"Break";
    case ID_BATCH_ABORT: return L"Abort";
    case ID_TASK_ADD: return L"Add";
    case ID_TASK_MOVEUP: return L"Move Up";
    case ID_TASK_MOVEDOWN: return L"Move Down";
    case ID_TASK_EDIT: return L"Edit";
    case ID_TASK_DELETE: return L"Delete";
    case ID_TASK_LOG: return L"Log";
    default: return L"";
    }
}

}  // namespace

// The ribbon, which also tells where it drew a page's tab (for the tab row's buttons and the
// tests).
class CRibbonBar : public wxRibbonBar {
public:
    using wxRibbonBar::wxRibbonBar;
    // An index past the last page gives an empty rectangle instead of an access outside the page
    // array.
    wxRect TabRect(size_t page) const { return page < m_pages.GetCount() ? m_pages.Item(page).rect : wxRect(); }
};

// A small flat button drawn on the ribbon's tab row (the application button, "Application
// Look", "Style", About).
class TabRowButton : public wxWindow {
public:
    TabRowButton(wxWindow* parent, const wxString& label, const wxString& tip, std::function<void()> action)
        : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE),
          m_Label(label), m_Action(std::move(action))
    {
        // wxAutoBufferedPaintDC requires this background style. OnPaint therefore has to fill the
        // whole client area itself, including the corners outside the rounded face.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        SetToolTip(tip);
        Bind(wxEVT_PAINT, &TabRowButton::OnPaint, this);
        Bind(wxEVT_LEFT_UP, [this](wxMouseEvent&) {
            if (m_Action)
                m_Action();
        });
        Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent&) { m_Hover = true; Refresh(); });
        Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) { m_Hover = false; Refresh(); });
    }
    void SetColours(const wxColour& back, const wxColour& face, const wxColour& text)
    {
        m_Back = back;
        m_Face = face;
        m_Text = text;
        Refresh();
    }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        wxRect rect = GetClientRect();
        dc.SetBackground(wxBrush(m_Back));
        dc.Clear();
        dc.SetPen(wxPen(m_Face.ChangeLightness(75)));
        dc.SetBrush(wxBrush(m_Hover ? m_Face.ChangeLightness(115) : m_Face));
        dc.DrawRoundedRectangle(GetClientRect().Deflate(1), 3);
        dc.SetTextForeground(m_Text);
        dc.SetFont(GetFont());
        dc.DrawLabel(m_Label, rect, wxALIGN_CENTER);
    }

    wxString m_Label;
    std::function<void()> m_Action;
    wxColour m_Back = *wxWHITE, m_Face = *wxLIGHT_GREY, m_Text = *wxBLACK;
    bool m_Hover = false;
};

// The look is read from the settings before anything is built, then applied with `remember` false
// so that starting the program writes nothing. The document learns of the window and the view only
// after both are complete, since it may call either from then on.
CMainFrame::CMainFrame(CTARVENprocessorDoc& document, ProfileSettings* settings, BatchMessages* messages)
    : wxFrame(nullptr, wxID_ANY, "TARVENprocessor", wxDefaultPosition, wxSize(960, 540)),
      m_Document(document), m_Settings(settings), m_Messages(messages), m_BatchTimer(this, kBatchTimerId),
      m_MessageTimer(this, kMessageTimerId), m_Look(ReadApplicationLook(settings))
{
    SetIcon(ProgramIcon());
    BuildRibbon();
    m_View = new CTARVENprocessorView(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_Ribbon, 0, wxEXPAND);
    sizer->Add(m_View, 1, wxEXPAND);
    SetSizer(sizer);
    ApplyLook(m_Look, false);

    // Exit's key as its menu shows it: the application menu is a pop-up, whose keys the
    // window would not see.
    wxAcceleratorEntry keys[] = {
        {wxACCEL_CTRL, 'N', wxID_NEW}, {wxACCEL_CTRL, 'O', wxID_OPEN}, {wxACCEL_CTRL, 'Q', wxID_EXIT}};
    SetAcceleratorTable(wxAcceleratorTable(3, keys));
    Bind(wxEVT_MENU, &CMainFrame::OnMenuCommand, this);
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, &CMainFrame::OnRibbonButton, this);
    Bind(wxEVT_TIMER, &CMainFrame::OnBatchTimer, this, kBatchTimerId);
    Bind(wxEVT_TIMER, &CMainFrame::OnMessageTimer, this, kMessageTimerId);
    Bind(wxEVT_CLOSE_WINDOW, &CMainFrame::OnClose, this);
    Bind(wxEVT_DROP_FILES, &CMainFrame::OnDropFiles, this);
    DragAcceptFiles(true);

    m_Document.SetWindow(this);
    m_Document.AddView(m_View);
    m_MessageTimer.Start(100);
    UpdateCommandStates();
}

// The document must outlive the frame, as it is still called here. The view is taken out of the
// document's list now because the base class destroys the child windows afterwards, which would
// leave a dangling pointer there.
CMainFrame::~CMainFrame()
{
    m_BatchTimer.Stop();
    m_MessageTimer.Stop();
    m_Document.RemoveView(m_View);
    m_Document.SetWindow(nullptr);
}

// Creates one panel with one button bar per group and records in m_Bars which bar holds each
// command, the map that ButtonBarOf searches. The tab row buttons are children of the ribbon but
// not part of its layout, so PlaceTabRowButtons has to position them by hand.
void CMainFrame::BuildRibbon()
{
    m_Ribbon = new CRibbonBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                               wxRIBBON_BAR_FLOW_HORIZONTAL | wxRIBBON_BAR_SHOW_PAGE_LABELS | wxRIBBON_BAR_ALWAYS_SHOW_TABS);
    m_Ribbon->SetTabCtrlMargins(kLeftMargin, kRightMargin);
    m_Home = new wxRibbonPage(m_Ribbon, wxID_ANY, "Home");
    const struct {
        const char* title;
        std::initializer_list<int> commands;
    } panels[] = {{"Batch Process", {ID_BATCH_RUN, ID_BATCH_BREAK, ID_BATCH_ABORT}},
                  {"Task", {ID_TASK_ADD, ID_TASK_MOVEUP, ID_TASK_MOVEDOWN, ID_TASK_EDIT, ID_TASK_DELETE, ID_TASK_LOG}}};
    for (const auto& p : panels) {
        auto* panel = new wxRibbonPanel(m_Home, wxID_ANY, p.title, PanelBitmap(16));
        auto* bar = new wxRibbonButtonBar(panel);
        for (int command : p.commands) {
            bar->AddButton(command, CommandText(command), CommandBitmap(command, 32));
            m_Bars[command] = bar;
        }
    }
    m_Ribbon->Realize();

    m_FileButton = new TabRowButton(m_Ribbon, "File", "File", [this] { ShowApplicationMenu(); });
    m_LookButton = new TabRowButton(m_Ribbon, L"Application Look \u25BE", "Application Look", [this] { ShowLookMenu(); });
    m_StyleButton = new TabRowButton(m_Ribbon, L"Style \u25BE", "Modify Visual Style\nChoose one of the Office 2007 themes",
                                     [this] { ShowStyleMenu(); });
    m_AboutButton = new TabRowButton(m_Ribbon, "?", "About", [this] { ShowAbout(); });
    // The ribbon's own size handler must run first, hence Skip. The placement waits for CallAfter
    // because it reads the page's position, which is current only once that handler has laid out
    // the page.
    m_Ribbon->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] { PlaceTabRowButtons(); });
    });
}

// Places the File button from the left edge and the others from the right. With a ribbon 960
// pixels wide, File covers 2 to 56, Application Look 746 to 870, Style 872 to 932 and About 932 to
// 956, which keeps them inside the two margins given to the tab control.
void CMainFrame::PlaceTabRowButtons()
{
    // The tab row is the strip above the page.
    const int rowHeight = std::max(18, m_Home->GetPosition().y);
    const int width = m_Ribbon->GetClientSize().x;
    m_FileButton->SetSize(2, 2, kLeftMargin - 4, rowHeight - 3);
    m_LookButton->SetSize(width - kRightMargin + 2, 2, kLookWidth, rowHeight - 3);
    m_StyleButton->SetSize(width - kStyleWidth - kAboutWidth - 4, 2, kStyleWidth, rowHeight - 3);
    m_AboutButton->SetSize(width - kAboutWidth - 4, 2, kAboutWidth, rowHeight - 3);
}

wxRibbonButtonBar* CMainFrame::ButtonBarOf(int command)
{
    const auto it = m_Bars.find(command);
    return it == m_Bars.end() ? nullptr : it->second;
}

// Replaces the ribbon's art provider and recolours the tab row buttons to match. The ribbon takes
// ownership of the new provider and deletes the previous one, so it is not deleted here. The id
// stored and remembered is that of the look LookById returned, not the argument, which keeps
// m_Look an id that the menus can check.
void CMainFrame::ApplyLook(int id, bool remember)
{
    wxBusyCursor wait;
    const ApplicationLook& look = LookById(id);
    wxRibbonArtProvider* art = look.flat ? static_cast<wxRibbonArtProvider*>(new wxRibbonAUIArtProvider)
                                         : static_cast<wxRibbonArtProvider*>(new wxRibbonMSWArtProvider);
    const wxColour primary(look.primary[0], look.primary[1], look.primary[2]);
    const wxColour secondary(look.secondary[0], look.secondary[1], look.secondary[2]);
    const wxColour tertiary(look.tertiary[0], look.tertiary[1], look.tertiary[2]);
    art->SetColourScheme(primary, secondary, tertiary);
    m_Ribbon->SetArtProvider(art);
    m_Look = look.id;
    if (remember)
        WriteApplicationLook(m_Settings, m_Look);

    const wxColour back = art->GetColour(wxRIBBON_ART_TAB_CTRL_BACKGROUND_COLOUR);
    // Dark primary colours, with a luminance below one half, get white text and lighter ones
    // black, so the labels stay readable under each look.
    const wxColour text = primary.GetLuminance() < 0.5 ? *wxWHITE : *wxBLACK;
    m_FileButton->SetColours(back, wxColour(look.fileButton[0], look.fileButton[1], look.fileButton[2]), *wxWHITE);
    for (TabRowButton* button : {m_LookButton, m_StyleButton, m_AboutButton})
        button->SetColours(back, primary.ChangeLightness(110), text);
    // The order matters: Realize measures the ribbon with the new art, the minimum size is taken
    // from those measurements, Layout then gives the ribbon its height, and only after that is the
    // tab row's height known for the buttons.
    m_Ribbon->Realize();
    UpdateMinimumSize();
    Layout();
    PlaceTabRowButtons();
    Refresh();
    Update();
}

void CMainFrame::UpdateMinimumSize()
{
    // The window is never narrower than the tab row with the "Home" tab at its full width
    // between the buttons, nor than the panels with all their buttons and titles; a look's
    // art decides both. Below the ribbon a few rows of the list stay visible.
    wxClientDC dc(m_Ribbon);
    int ideal = 0, smallBegin = 0, smallMust = 0, minimum = 0;
    m_Ribbon->GetArtProvider()->GetBarTabWidth(dc, m_Ribbon, m_Home->GetLabel(), wxNullBitmap, &ideal, &smallBegin,
                                               &smallMust, &minimum);
    int panels = 0;
    for (wxWindow* panel : m_Home->GetChildren())
        panels += panel->GetBestSize().x;
    // The wider demand wins. If the tab's ideal width is 70 and the panels need 600, the tab row
    // asks for 58 + 70 + 216 + 4 = 348 and the panels for 616, so the client area may not get
    // narrower than 616.
    const int width = std::max(kLeftMargin + ideal + kRightMargin + 4, panels + 16);
    SetMinClientSize(wxSize(width, m_Ribbon->GetBestSize().y + 120));
}

wxRect CMainFrame::HomeTabRect() const
{
    return static_cast<CRibbonBar*>(m_Ribbon)->TabRect(0);
}

// The document names its batch timer 0, which maps to m_BatchTimer here; a request for another id
// is ignored. The timer repeats until StopTimer(0) or the destructor stops it.
void CMainFrame::StartTimer(int id, unsigned milliseconds)
{
    if (id == 0)
        m_BatchTimer.Start(static_cast<int>(milliseconds));
}

void CMainFrame::StopTimer(int id)
{
    if (id == 0)
        m_BatchTimer.Stop();
}

void CMainFrame::SetDocumentTitle(const std::wstring& title)
{
    SetTitle(wxString(title) + " - TARVENprocessor");
}

void CMainFrame::RepaintActiveView()
{
    m_View->Refresh();
    m_View->Update();
}

// The pointer leads to a member of the view, so it is valid only as long as the view exists and
// must not be deleted by the caller.
TaskListControl* CMainFrame::ActiveList() { return &m_View->List(); }

bool CMainFrame::AskAbortRunningTasks()
{
    // The toolkit's own message dialogs (not the desktop's), so that the end of the program
    // can close them like every other dialog.
    wxGenericMessageDialog question(this, "Some tasks are still running. Do you want to abort them ?", wxEmptyString,
                                    wxYES_NO | wxICON_QUESTION);
    return question.ShowModal() == wxID_YES;
}

void CMainFrame::UpdateCommandStates()
{
    for (int command : kRibbonCommands)
        if (wxRibbonButtonBar* bar = ButtonBarOf(command))
            bar->EnableButton(command, m_Document.IsCommandEnabled(command));
}

void CMainFrame::OnRibbonButton(wxRibbonButtonBarEvent& event)
{
    const int command = event.GetId();
    // The state is asked again because the button shows what held at the last update, and a task
    // may have changed since then.
    if (m_Document.IsCommandEnabled(command))
        m_Document.OnCommand(command);
    UpdateCommandStates();
}

void CMainFrame::OnBatchTimer(wxTimerEvent&)
{
    // Messages the children posted before this tick count before the children are polled.
    if (m_Messages)
        m_Messages->Deliver();
    m_Document.StepBatch();
    UpdateCommandStates();
}

void CMainFrame::OnMessageTimer(wxTimerEvent&)
{
    if (m_Messages)
        m_Messages->Deliver();
    UpdateCommandStates();
}

// The document is asked only when the close can be refused; a forced close goes ahead without the
// question. Destroy defers the deletion of the frame, so events already waiting are still handled
// before it goes.
void CMainFrame::OnClose(wxCloseEvent& event)
{
    if (event.CanVeto() && !m_Document.CanCloseFrame()) {
        event.Veto();
        return;
    }
    m_Document.OnCloseDocument();
    Destroy();
}

bool CMainFrame::OpenDocumentFile(const std::wstring& path)
{
    return m_Document.OnOpenDocument(path);
}

void CMainFrame::ShowMessage(const std::wstring& text)
{
    wxGenericMessageDialog box(this, wxString(text), "TARVENprocessor", wxOK | wxICON_EXCLAMATION);
    box.ShowModal();
}

// Only queues the text, so the caller is never held up by a box. The flag keeps one ShowNotices
// call pending at a time: three notices posted in a row make one call that shows three boxes.
void CMainFrame::PostNotice(const std::wstring& text)
{
    m_Notices.push_back(text);
    if (!m_NoticesScheduled) {
        m_NoticesScheduled = true;
        CallAfter(&CMainFrame::ShowNotices);
    }
}

void CMainFrame::ShowNotices()
{
    // Notices that come while a box is shown wait for it and follow in their order.
    while (!m_Notices.empty()) {
        // The text is copied and removed before the box opens, because the box runs an event loop
        // in which PostNotice can append to the queue and EndModalWindows can empty it. The flag
        // stays set meanwhile, so no second ShowNotices starts and stacks another box on this one.
        const std::wstring text = m_Notices.front();
        m_Notices.pop_front();
        ShowMessage(text);
    }
    m_NoticesScheduled = false;
}

void CMainFrame::EndModalWindows()
{
    // The waiting notices go first; otherwise the loop in ShowNotices would open the next box as
    // soon as the current one ended.
    m_Notices.clear();
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
            dialog->EndModal(wxID_CANCEL);
}

void CMainFrame::OnDropFiles(wxDropFilesEvent& event)
{
    for (int i = 0; i < event.GetNumberOfFiles(); ++i)
        OpenDocumentFile(event.GetFiles()[i].ToStdWstring());
}

// Handles the pop-up menus and the accelerators alike. Look ids are taken out first, then a batch
// command's menu id is mapped back to its real one: Run arrives as 2771 and becomes 32771. Ids
// without a case of their own go to the document, if it has them enabled.
void CMainFrame::OnMenuCommand(wxCommandEvent& event)
{
    int id = event.GetId();
    if (id >= kFirstLook && id <= kLastLook) {
        ApplyLook(id);
        return;
    }
    if (id >= ID_BATCH_RUN - kMenuCommandOffset && id <= ID_TASK_LOG - kMenuCommandOffset)
        id += kMenuCommandOffset;
    switch (id) {
    case wxID_NEW:
        m_Document.OnNewDocument();
        break;
    case wxID_OPEN: {
        wxFileDialog dialog(this, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString,
                            "TARVENprocessor Batch (*.tpb)|*.tpb|All Files (*.*)|*.*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dialog.ShowModal() == wxID_OK)
            OpenDocumentFile(dialog.GetPath().ToStdWstring());
        break;
    }
    case wxID_EXIT:
        Close();
        break;
    case wxID_ABOUT:
        ShowAbout();
        break;
    default:
        if (m_Document.IsCommandEnabled(id))
            m_Document.OnCommand(id);
        UpdateCommandStates();
        break;
    }
}

// Builds a new menu on each call, so the enabled states are those of the moment it opens; the
// caller owns the result. Bitmaps are set before an item is appended, as some wxWidgets ports
// require, while Enable comes after, when the item belongs to the menu.
wxMenu* CMainFrame::CreateApplicationMenu()
{
    auto* menu = new wxMenu;
    for (int command : {ID_BATCH_RUN, ID_BATCH_BREAK, ID_BATCH_ABORT}) {
        auto* item = new wxMenuItem(menu, command - kMenuCommandOffset, CommandText(command));
        item->SetBitmap(CommandBitmap(command, 16));
        menu->Append(item);
        item->Enable(m_Document.IsCommandEnabled(command));
    }
    menu->AppendSeparator();
    auto* exit = new wxMenuItem(menu, wxID_EXIT, "E&xit");
    exit->SetBitmap(CommandBitmap(wxID_EXIT, 16));
    menu->Append(exit);
    return menu;
}

void CMainFrame::ShowApplicationMenu()
{
    std::unique_ptr<wxMenu> menu(CreateApplicationMenu());
    PopupBelow(menu.get(), m_FileButton);
}

// The items carry the look ids themselves, which is how OnMenuCommand recognises a choice. Radio
// items appended one after another form a single group, so checking the current look clears the
// others.
wxMenu* CMainFrame::CreateLookMenu()
{
    auto* menu = new wxMenu;
    for (const ApplicationLook& look : ApplicationLooks())
        menu->AppendRadioItem(look.id, look.menuText);
    menu->Check(m_Look, true);
    return menu;
}

wxMenu* CMainFrame::CreateStyleMenu()
{
    // A group of radio items always shows one as selected; under a look that is not in this
    // menu none may, so the entries are plain items then.
    const bool current = LookById(m_Look).styleText != nullptr;
    auto* menu = new wxMenu;
    for (const ApplicationLook& look : ApplicationLooks())
        if (look.styleText)
            menu->Append(look.id, look.styleText, wxEmptyString, current ? wxITEM_RADIO : wxITEM_NORMAL);
    if (current)
        menu->Check(m_Look, true);
    return menu;
}

wxWindow* CMainFrame::FileButton() { return m_FileButton; }
wxWindow* CMainFrame::LookButton() { return m_LookButton; }
wxWindow* CMainFrame::StyleButton() { return m_StyleButton; }
wxWindow* CMainFrame::AboutButton() { return m_AboutButton; }

// PopupMenu returns only when the menu has closed, so the callers can free the menu right after
// this. The button sits inside the ribbon, so its lower left corner goes through screen
// coordinates to become a position in the frame.
void CMainFrame::PopupBelow(wxMenu* menu, wxWindow* button)
{
    m_InPopupMenu = true;
    PopupMenu(menu, ScreenToClient(button->ClientToScreen(wxPoint(0, button->GetSize().y))));
    m_InPopupMenu = false;
}

void CMainFrame::ShowLookMenu()
{
    std::unique_ptr<wxMenu> menu(CreateLookMenu());
    PopupBelow(menu.get(), m_LookButton);
}

void CMainFrame::ShowStyleMenu()
{
    std::unique_ptr<wxMenu> menu(CreateStyleMenu());
    PopupBelow(menu.get(), m_StyleButton);
}

void CMainFrame::ShowAbout()
{
    CAboutDlg about(this);
    about.ShowModal();
}
