/*
 * Builds the modal dialogs and moves values between their controls and the forms. A task dialog's
 * constructor lays out the controls, copies the form into them and binds the buttons; its OnOK
 * copies the controls back and ends the dialog with wxID_OK. Most controls are not kept as members
 * but found again by id, so the id given at creation is the link between layout, browse buttons
 * and form. The dialogs hold the form by reference, so it must outlive them. WxTaskDialogs runs
 * each dialog on the stack and turns its end code into the caller's answer.
 */
#include "Dialogs.h"

#include "Art.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

// Every task dialog and the select dialog draw on white.
void MakeWhite(wxWindow* window)
{
    window->SetBackgroundColour(*wxWHITE);
}

// The two ids are what TaskDialogBase later uses to fill the field and to catch the button. The
// field has proportion 1 and takes spare width; the button keeps its size.
wxSizer* FileRow(wxWindow* parent, int edit, int browse)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxTextCtrl(parent, edit, wxEmptyString, wxDefaultPosition, wxSize(190, -1)), 1,
             wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    row->Add(new wxButton(parent, browse, "browse..."), 0, wxALIGN_CENTER_VERTICAL);
    return row;
}

// The controls in content are children of parent, not of the static box, so they are created with
// the dialog itself as parent. Add passes ownership of content to the box sizer.
wxSizer* Group(wxWindow* parent, const wxString& title, wxSizer* content)
{
    auto* box = new wxStaticBoxSizer(wxVERTICAL, parent, title);
    box->Add(content, 0, wxEXPAND | wxALL, 4);
    return box;
}

// A check box with an edit and a "browse..." button on one line (check, edit, button ids).
void OutputRow(wxWindow* parent, wxFlexGridSizer* grid, int check, const wxString& text, int edit, int browse,
               bool enabled = true)
{
    // Exactly three items are added, which fill one row of a grid that must have three columns;
    // one item more or less would shift the rows below.
    auto* box = new wxCheckBox(parent, check, text);
    auto* field = new wxTextCtrl(parent, edit, wxEmptyString, wxDefaultPosition, wxSize(150, -1));
    auto* button = new wxButton(parent, browse, "browse...");
    grid->Add(box, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(field, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
    grid->Add(button, 0, wxALIGN_CENTER_VERTICAL);
    // The casts give the braced list one common element type, without which the loop would not
    // compile. A row that is not enabled stays visible but greyed.
    for (wxWindow* w : {static_cast<wxWindow*>(box), static_cast<wxWindow*>(field), static_cast<wxWindow*>(button)})
        w->Enable(enabled);
}

// A column of a task dialog under its picture.
wxSizer* UnderPicture(wxWindow* parent, int picture, wxSizer* column)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The picture number serves twice: as the control's id and as the column that ColumnPicture
    // draws. The picture is fixed at 200 by 32 pixels while the column below it may grow.
    sizer->Add(new wxStaticBitmap(parent, picture, ColumnPicture(picture, 200, 32)), 0, wxBOTTOM, 8);
    sizer->Add(column, 1, wxEXPAND);
    return sizer;
}

// The spacer pushes both buttons to the right. Cancel is left to wxDialog's own handling, while
// the task dialogs bind wxID_OK to their OnOK.
wxSizer* OkCancel(wxWindow* parent)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    row->Add(new wxButton(parent, wxID_OK, "OK"), 0, wxRIGHT, 6);
    row->Add(new wxButton(parent, wxID_CANCEL, "Cancel"), 0);
    return row;
}

}  // namespace

// Pressing a kind ends the modal loop with that button's own id, so the return value of ShowModal
// is the choice and no member has to hold it.
CSelectProcessDlg::CSelectProcessDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBORDER_RAISED)
{
    MakeWhite(this);
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* banner = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 46));
    banner->SetBackgroundColour(wxColour(40, 110, 200));
    auto* title = new wxStaticText(banner, wxID_ANY, "TARVENprocessor");
    title->SetForegroundColour(*wxWHITE);
    title->SetFont(title->GetFont().Bold().Scaled(1.4f));
    auto* bannerSizer = new wxBoxSizer(wxHORIZONTAL);
    // The icon is 32 pixels high and has a border of 6 on each side, 44 in all, which fits the
    // banner's height of 46.
    bannerSizer->Add(new wxStaticBitmap(banner, wxID_ANY, wxBitmap(ProgramIcon())), 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
    bannerSizer->Add(title, 0, wxALIGN_CENTER_VERTICAL);
    banner->SetSizer(bannerSizer);
    top->Add(banner, 0, wxEXPAND);

    auto* kinds = new wxBoxSizer(wxHORIZONTAL);
    // A further kind needs a row here with its own id; the same id selects its picture in
    // TaskKindBitmap and is returned to the caller.
    const struct {
        int id;
        const char* text;
    } buttons[] = {{IDC_SELECT_SCAN, "TARVENscan\nPointcloud Pre-Processing"},
                   {IDC_SELECT_LUMIRAY, "TARVENlumiray\nPointcloud Pre-Processing"},
                   {IDC_SELECT_ORB500, "orbiScope 500\nPanorama Process"}};
    for (const auto& b : buttons) {
        auto* button = new wxButton(this, b.id, b.text, wxDefaultPosition, wxSize(210, 120));
        button->SetBitmap(TaskKindBitmap(b.id, 48), wxTOP);
        // The id is copied into the handler, because b refers to an array that is gone once the
        // constructor returns, long before a click.
        button->Bind(wxEVT_BUTTON, [this, id = b.id](wxCommandEvent&) { EndModal(id); });
        kinds->Add(button, 0, wxALL, 8);
    }
    top->Add(kinds, 0, wxALIGN_CENTER | wxTOP, 8);
    auto* cancelRow = new wxBoxSizer(wxHORIZONTAL);
    cancelRow->AddStretchSpacer();
    cancelRow->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(cancelRow, 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(top);
    // The style given above asks for no caption and no close box, so Escape is tied to the Cancel
    // button as a way out by keyboard.
    SetEscapeId(wxID_CANCEL);
    // Centring uses the current size, so it has to follow SetSizerAndFit.
    CentreOnParent();
}

// The kind is kept for BindBrowseButtons, which picks the file choices by it. The derived
// constructors call that method themselves.
TaskDialogBase::TaskDialogBase(wxWindow* parent, const wxString& caption, DialogKind kind)
    : wxDialog(parent, wxID_ANY, caption), m_Kind(kind)
{
    MakeWhite(this);
}

// Button events travel up from the button to the dialog, where they are caught by id, so one loop
// serves the dialogs of all kinds. The handler holds its own copy of the choice because it runs
// long after the loop has ended.
void TaskDialogBase::BindBrowseButtons()
{
    for (const FileChoice& choice : BrowseChoices(m_Kind)) {
        Bind(wxEVT_BUTTON, [this, choice](wxCommandEvent&) {
            // A save choice asks before it replaces a file. wxFD_MULTIPLE goes with opening only,
            // so a choice must not be both save and multiple.
            long style = choice.save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : wxFD_OPEN;
            if (choice.multiple)
                style |= wxFD_MULTIPLE;
            wxFileDialog dialog(this, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString,
                                ToolkitWildcard(choice.filter), style);
            // Leaving the file dialog without a choice changes neither the field nor the check
            // box.
            if (dialog.ShowModal() != wxID_OK)
                return;
            // Several files go to OnFilesChosen instead of a text field, and the handler ends
            // there; the field and check ids of such a choice are not used.
            if (choice.multiple) {
                wxArrayString paths;
                dialog.GetPaths(paths);
                std::vector<std::wstring> files;
                for (const wxString& p : paths)
                    files.push_back(p.ToStdWstring());
                OnFilesChosen(files);
                return;
            }
            SetText(choice.edit, dialog.GetPath().ToStdWstring());
            // Naming a file also ticks the box that belongs to it, so the user need not do both. A
            // check id of 0 means that the field has no box, as with an input.
            if (choice.check)
                SetCheck(choice.check, true);
        }, choice.button);
    }
}

// An id that is missing or belongs to another type of control is passed over, since the cast then
// gives null. ChangeValue, unlike SetValue, sends no text event.
void TaskDialogBase::SetText(int id, const std::wstring& text)
{
    if (auto* edit = dynamic_cast<wxTextCtrl*>(FindWindow(id)))
        edit->ChangeValue(text);
}

// A missing field reads as an empty string, the same as a field left blank, so a wrong id does not
// show itself as an error.
std::wstring TaskDialogBase::Text(int id) const
{
    const auto* edit = dynamic_cast<const wxTextCtrl*>(FindWindow(id));
    return edit ? edit->GetValue().ToStdWstring() : std::wstring();
}

void TaskDialogBase::SetCheck(int id, bool value)
{
    if (auto* box = dynamic_cast<wxCheckBox*>(FindWindow(id)))
        box->SetValue(value);
}

// A missing box reads as false. A disabled box still reports its tick.
bool TaskDialogBase::Check(int id) const
{
    const auto* box = dynamic_cast<const wxCheckBox*>(FindWindow(id));
    return box && box->GetValue();
}

// The selection is an index into entries, so the choice must start empty and must not sort its
// items itself. With three entries, selection 1 picks the second label.
void TaskDialogBase::FillChoice(wxChoice* choice, const std::vector<ListEntry>& entries, int selection)
{
    // The entries come sorted; their index is their place in the list.
    for (const ListEntry& entry : entries)
        choice->Append(entry.label);
    // Negative values all become wxNOT_FOUND, which shows the list with nothing chosen. The upper
    // end is not tested here, so the caller must pass an index below the number of entries.
    choice->SetSelection(selection >= 0 ? selection : wxNOT_FOUND);
}

CTARVENscanPreProcessDlg::CTARVENscanPreProcessDlg(wxWindow* parent, ScanPreProcessForm& form)
    : TaskDialogBase(parent, "TARVENscan Pointcloud Pre-Processing", DialogKind::Scan), m_Form(form)
{
    // Open gets the calibration folder before the form's calibrations and selection are read into
    // the list further down; OnOK ends the exchange with Accept.
    m_Form.Open(CalibrationFolder());
    auto* columns = new wxBoxSizer(wxHORIZONTAL);

    auto* inputs = new wxBoxSizer(wxVERTICAL);
    auto* calibration = new wxChoice(this, IDC_CALIBRATION, wxDefaultPosition, wxSize(240, -1));
    auto* calibrationRow = new wxBoxSizer(wxHORIZONTAL);
    calibrationRow->Add(calibration, 1);
    inputs->Add(Group(this, "Calibration", calibrationRow), 0, wxEXPAND | wxBOTTOM, 4);
    inputs->Add(Group(this, "Laser.bin", FileRow(this, IDC_LASER_FILE, IDC_LASER_BROWSE)), 0, wxEXPAND | wxBOTTOM, 4);
    inputs->Add(Group(this, "Gear.bin", FileRow(this, IDC_GEAR_FILE, IDC_GEAR_BROWSE)), 0, wxEXPAND | wxBOTTOM, 4);
    inputs->Add(Group(this, "TARVENmetric MODELER Project (optional)", FileRow(this, IDC_PROJECT_FILE, IDC_PROJECT_BROWSE)),
                0, wxEXPAND);
    // Proportion 0 keeps this column at its natural width. The output column is added with 1, so
    // extra width goes to its file fields.
    columns->Add(UnderPicture(this, kColumnInput, inputs), 0, wxALL, 8);

    auto* processing = new wxBoxSizer(wxVERTICAL);
    processing->Add(new wxCheckBox(this, IDC_FILTER, "Filter"), 0, wxBOTTOM, 6);
    processing->Add(new wxCheckBox(this, IDC_COLORIZE, "Colorize"), 0, wxBOTTOM, 12);
    auto* resample = new wxBoxSizer(wxHORIZONTAL);
    resample->Add(new wxCheckBox(this, IDC_RESAMPLE, "Resample:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    resample->Add(new wxChoice(this, IDC_RESAMPLE_LIST, wxDefaultPosition, wxSize(90, -1)), 0);
    processing->Add(resample, 0, wxBOTTOM, 6);
    // These options are shown for their place in the layout but are disabled below, and neither
    // the constructor nor OnOK exchanges them with the form.
    const struct {
        int id;
        const char* text;
    } unused[] = {{IDC_HDR_LAYER, "Create HDR Layer"},
                  {IDC_LDR_LAYER, "Create LDR Layer"},
                  {IDC_ANTI_PATCHWORK, "Anti-Patchwork"},
                  {IDC_TUNE_GEOMETRY, "Tune Geometry"}};
    for (const auto& u : unused)
        processing->Add(new wxCheckBox(this, u.id, u.text), 0, wxLEFT | wxBOTTOM, 6);
    // FindWindow is used without a null test, so this loop has to come after the creation of all
    // the controls it names.
    for (int id : {IDC_RESAMPLE, IDC_RESAMPLE_LIST, IDC_HDR_LAYER, IDC_LDR_LAYER, IDC_ANTI_PATCHWORK, IDC_TUNE_GEOMETRY})
        FindWindow(id)->Disable();
    columns->Add(UnderPicture(this, kColumnProcessing, processing), 0, wxALL, 8);

    // Three columns match the three controls that OutputRow adds. Column 1, counted from 0, is the
    // file field and takes the spare width.
    auto* outputs = new wxFlexGridSizer(3, 6, 4);
    outputs->AddGrowableCol(1);
    OutputRow(this, outputs, IDC_PANORAMA, "Panorama", IDC_PANORAMA_FILE, IDC_PANORAMA_BROWSE);
    OutputRow(this, outputs, IDC_REMISSION, "Remission Image", IDC_REMISSION_FILE, IDC_REMISSION_BROWSE);
    OutputRow(this, outputs, IDC_EXPORT, "PointCloud Export", IDC_EXPORT_FILE, IDC_EXPORT_BROWSE);
    // This row and the mesh row are created disabled, and OnOK reads nothing from them.
    OutputRow(this, outputs, IDC_MODELER, "TARVENmetric MODELER Project", IDC_MODELER_FILE, IDC_MODELER_BROWSE, false);
    OutputRow(this, outputs, IDC_MESH, "Mesh", IDC_MESH_FILE, IDC_MESH_BROWSE, false);
    columns->Add(UnderPicture(this, kColumnOutput, outputs), 1, wxALL, 8);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(columns, 1, wxEXPAND);
    top->Add(OkCancel(this), 0, wxEXPAND | wxALL, 8);
    SetSizerAndFit(top);

    // The controls must exist by now, because SetText and SetCheck look them up by id and silently
    // skip an id they do not find.
    FillChoice(calibration, m_Form.calibrations, m_Form.calibrationSelection);
    SetText(IDC_LASER_FILE, m_Form.laser);
    SetText(IDC_GEAR_FILE, m_Form.gear);
    SetText(IDC_PROJECT_FILE, m_Form.project);
    SetCheck(IDC_FILTER, m_Form.filter);
    SetCheck(IDC_COLORIZE, m_Form.colorize);
    SetCheck(IDC_PANORAMA, m_Form.panorama);
    SetText(IDC_PANORAMA_FILE, m_Form.panoramaFile);
    SetCheck(IDC_REMISSION, m_Form.remission);
    SetText(IDC_REMISSION_FILE, m_Form.remissionFile);
    SetCheck(IDC_EXPORT, m_Form.exportCloud);
    SetText(IDC_EXPORT_FILE, m_Form.exportFile);
    BindBrowseButtons();
    // This handler runs ahead of wxDialog's own treatment of OK and does not skip the event, so
    // OnOK itself must end the dialog.
    Bind(wxEVT_BUTTON, &CTARVENscanPreProcessDlg::OnOK, this, wxID_OK);
    CentreOnParent();
}

// Reached by OK only; after Cancel the edited fields are simply dropped with the dialog.
void CTARVENscanPreProcessDlg::OnOK(wxCommandEvent&)
{
    // The constructor made this control as a wxChoice, which the static cast relies on. With
    // nothing chosen the selection is wxNOT_FOUND, that is -1.
    m_Form.calibrationSelection = static_cast<wxChoice*>(FindWindow(IDC_CALIBRATION))->GetSelection();
    m_Form.laser = Text(IDC_LASER_FILE);
    m_Form.gear = Text(IDC_GEAR_FILE);
    m_Form.project = Text(IDC_PROJECT_FILE);
    m_Form.filter = Check(IDC_FILTER);
    m_Form.colorize = Check(IDC_COLORIZE);
    m_Form.panorama = Check(IDC_PANORAMA);
    m_Form.panoramaFile = Text(IDC_PANORAMA_FILE);
    m_Form.remission = Check(IDC_REMISSION);
    m_Form.remissionFile = Text(IDC_REMISSION_FILE);
    m_Form.exportCloud = Check(IDC_EXPORT);
    m_Form.exportFile = Text(IDC_EXPORT_FILE);
    // Accept follows the last field, so it works on what the dialog showed when OK was pressed,
    // not on a mix of old and new values.
    m_Form.Accept();
    EndModal(wxID_OK);
}

// This dialog has no processing column and no calibration list, so it goes without the form's
// Open. It shares control ids such as IDC_LASER_FILE with the scan dialog; ids need to be unique
// only within one dialog, and the kind passed to the base selects the matching file choices.
CLumirayPreProcessDlg::CLumirayPreProcessDlg(wxWindow* parent, LumirayPreProcessForm& form)
    : TaskDialogBase(parent, "TARVENlumiray - Pointcloud Pre-Processing", DialogKind::Lumiray), m_Form(form)
{
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    auto* inputs = new wxBoxSizer(wxVERTICAL);
    inputs->Add(Group(this, "Laser.tts", FileRow(this, IDC_LASER_FILE, IDC_LASER_BROWSE)), 0, wxEXPAND | wxBOTTOM, 4);
    inputs->Add(Group(this, "Gear.tts", FileRow(this, IDC_GEAR_FILE, IDC_GEAR_BROWSE)), 0, wxEXPAND);
    columns->Add(UnderPicture(this, kColumnInput, inputs), 0, wxALL, 8);
    auto* outputs = new wxFlexGridSizer(3, 6, 4);
    outputs->AddGrowableCol(1);
    OutputRow(this, outputs, IDC_REMISSION, "Remission Image", IDC_REMISSION_FILE, IDC_REMISSION_BROWSE);
    OutputRow(this, outputs, IDC_EXPORT, "PointCloud Export", IDC_EXPORT_FILE, IDC_EXPORT_BROWSE);
    columns->Add(UnderPicture(this, kColumnOutput, outputs), 1, wxALL, 8);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(columns, 1, wxEXPAND);
    top->Add(OkCancel(this), 0, wxEXPAND | wxALL, 8);
    SetSizerAndFit(top);

    SetText(IDC_LASER_FILE, m_Form.laser);
    SetText(IDC_GEAR_FILE, m_Form.gear);
    SetCheck(IDC_REMISSION, m_Form.remission);
    SetText(IDC_REMISSION_FILE, m_Form.remissionFile);
    SetCheck(IDC_EXPORT, m_Form.exportCloud);
    SetText(IDC_EXPORT_FILE, m_Form.exportFile);
    BindBrowseButtons();
    Bind(wxEVT_BUTTON, &CLumirayPreProcessDlg::OnOK, this, wxID_OK);
    CentreOnParent();
}

// The fields mirror those filled in the constructor; a control added there needs its line here
// too, or its edits are lost. Plain copying is enough, with no Accept step as in the other two
// task dialogs.
void CLumirayPreProcessDlg::OnOK(wxCommandEvent&)
{
    m_Form.laser = Text(IDC_LASER_FILE);
    m_Form.gear = Text(IDC_GEAR_FILE);
    m_Form.remission = Check(IDC_REMISSION);
    m_Form.remissionFile = Text(IDC_REMISSION_FILE);
    m_Form.exportCloud = Check(IDC_EXPORT);
    m_Form.exportFile = Text(IDC_EXPORT_FILE);
    EndModal(wxID_OK);
}

// The columns are used a little differently here: the input picture stands over the calibration,
// template and resolution settings, and the processing picture over the list of source files.
COrb500ProcessDlg::COrb500ProcessDlg(wxWindow* parent, Orb500ProcessForm& form)
    : TaskDialogBase(parent, "Panorama Process orbiScope 500", DialogKind::Orb500), m_Form(form)
{
    m_Form.Open(CalibrationFolder());
    auto* columns = new wxBoxSizer(wxHORIZONTAL);

    auto* settings = new wxBoxSizer(wxVERTICAL);
    auto* calibration = new wxChoice(this, IDC_CALIBRATION, wxDefaultPosition, wxSize(240, -1));
    auto* calibrationRow = new wxBoxSizer(wxHORIZONTAL);
    calibrationRow->Add(calibration, 1);
    settings->Add(Group(this, "Calibration", calibrationRow), 0, wxEXPAND | wxBOTTOM, 4);
    auto* templ = new wxChoice(this, IDC_TEMPLATE, wxDefaultPosition, wxSize(240, -1));
    auto* templateRow = new wxBoxSizer(wxHORIZONTAL);
    templateRow->Add(templ, 1);
    settings->Add(Group(this, "Panorama Project Template", templateRow), 0, wxEXPAND | wxBOTTOM, 4);
    wxArrayString resolutions;
    // The labels keep the order of ResolutionEntries, so the index in the list is the number
    // stored in the form's resolution.
    for (const std::wstring& entry : ResolutionEntries())
        resolutions.Add(entry);
    auto* resolution = new wxChoice(this, IDC_RESOLUTION, wxDefaultPosition, wxSize(240, -1), resolutions);
    auto* resolutionRow = new wxBoxSizer(wxHORIZONTAL);
    resolutionRow->Add(resolution, 1);
    settings->Add(Group(this, "Resolution", resolutionRow), 0, wxEXPAND);
    columns->Add(UnderPicture(this, kColumnInput, settings), 0, wxALL, 8);

    auto* sourcesColumn = new wxBoxSizer(wxVERTICAL);
    // The list is a member because FillSources refills it after each choice of files; the dialog
    // owns the window. Report mode without a header and with one column 1000 pixels wide shows one
    // path per row, and longer paths can be scrolled into view.
    m_Sources = new wxListCtrl(this, IDC_SOURCE_LIST, wxDefaultPosition, wxSize(260, 150),
                               wxLC_REPORT | wxLC_NO_HEADER | wxBORDER_SIMPLE);
    m_Sources->AppendColumn(wxEmptyString, wxLIST_FORMAT_LEFT, 1000);
    auto* sourceBox = new wxBoxSizer(wxVERTICAL);
    sourceBox->Add(m_Sources, 1, wxEXPAND | wxBOTTOM, 4);
    sourceBox->Add(new wxButton(this, IDC_SOURCE_BROWSE, "browse..."), 0, wxALIGN_RIGHT);
    sourcesColumn->Add(Group(this, "Source Files", sourceBox), 1, wxEXPAND);
    columns->Add(UnderPicture(this, kColumnProcessing, sourcesColumn), 1, wxEXPAND | wxALL, 8);

    auto* outputs = new wxBoxSizer(wxVERTICAL);
    outputs->Add(new wxCheckBox(this, IDC_KEEP_ORIGINAL, "Keep Original Files"), 0, wxBOTTOM, 6);
    outputs->Add(new wxCheckBox(this, IDC_KEEP_INTERMEDIATE, "Keep Intermediate"), 0, wxBOTTOM, 12);
    auto* panorama = new wxFlexGridSizer(3, 6, 4);
    panorama->AddGrowableCol(1);
    OutputRow(this, panorama, IDC_PANORAMA, "Panorama", IDC_PANORAMA_FILE, IDC_PANORAMA_BROWSE);
    outputs->Add(panorama, 0, wxEXPAND);
    columns->Add(UnderPicture(this, kColumnOutput, outputs), 1, wxALL, 8);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(columns, 1, wxEXPAND);
    top->Add(OkCancel(this), 0, wxEXPAND | wxALL, 8);
    SetSizerAndFit(top);

    FillChoice(calibration, m_Form.calibrations, m_Form.calibrationSelection);
    FillChoice(templ, m_Form.templates, m_Form.templateSelection);
    const int count = static_cast<int>(ResolutionEntries().size());
    // A number outside the list shows as no selection: with 5 entries, 0 to 4 are selected, while
    // 5 or -1 give wxNOT_FOUND. If the user then presses OK without choosing, the form receives
    // -1.
    resolution->SetSelection(m_Form.resolution >= 0 && m_Form.resolution < count ? m_Form.resolution : wxNOT_FOUND);
    FillSources();
    SetCheck(IDC_KEEP_ORIGINAL, m_Form.keepOriginal);
    SetCheck(IDC_KEEP_INTERMEDIATE, m_Form.keepIntermediate);
    SetCheck(IDC_PANORAMA, m_Form.panorama);
    SetText(IDC_PANORAMA_FILE, m_Form.panoramaFile);
    BindBrowseButtons();
    Bind(wxEVT_BUTTON, &COrb500ProcessDlg::OnOK, this, wxID_OK);
    CentreOnParent();
}

// Clearing first makes this a replacement and not an addition, so it can be called again at any
// time. Row n shows element n of the form's sources.
void COrb500ProcessDlg::FillSources()
{
    m_Sources->DeleteAllItems();
    long row = 0;
    for (const std::wstring& source : m_Form.sources)
        m_Sources->InsertItem(row++, source);
}

// The form decides through ChooseSources what its list becomes, so the rows are refilled from the
// form and not from files. The form changes at once, without waiting for OK.
void COrb500ProcessDlg::OnFilesChosen(const std::vector<std::wstring>& files)
{
    m_Form.ChooseSources(files);
    FillSources();
}

void COrb500ProcessDlg::OnOK(wxCommandEvent&)
{
    m_Form.calibrationSelection = static_cast<wxChoice*>(FindWindow(IDC_CALIBRATION))->GetSelection();
    m_Form.templateSelection = static_cast<wxChoice*>(FindWindow(IDC_TEMPLATE))->GetSelection();
    std::vector<std::wstring> sources;
    // The sources are read back from the rows in display order, which is the order FillSources
    // gave them. An empty list leaves the form with no sources.
    for (long row = 0; row < m_Sources->GetItemCount(); ++row)
        sources.push_back(m_Sources->GetItemText(row).ToStdWstring());
    m_Form.sources = sources;
    m_Form.resolution = static_cast<wxChoice*>(FindWindow(IDC_RESOLUTION))->GetSelection();  // -1: none
    m_Form.keepOriginal = Check(IDC_KEEP_ORIGINAL);
    m_Form.keepIntermediate = Check(IDC_KEEP_INTERMEDIATE);
    m_Form.panorama = Check(IDC_PANORAMA);
    m_Form.panoramaFile = Text(IDC_PANORAMA_FILE);
    // As in the scan dialog, this must stay after the last field is stored.
    m_Form.Accept();
    EndModal(wxID_OK);
}

// No handler is bound: wxDialog itself closes on a button with wxID_OK. The version is plain text
// here and has to be changed by hand.
CAboutDlg::CAboutDlg(wxWindow* parent) : wxDialog(parent, wxID_ANY, "About TARVENprocessor")
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ProgramIcon())), 0, wxALL, 10);
    auto* texts = new wxBoxSizer(wxVERTICAL);
    texts->Add(new wxStaticText(this, wxID_ANY, "TARVENprocessor, Version 1.4"), 0, wxBOTTOM, 6);
    texts->Add(new wxStaticText(this, wxID_ANY, "Batch processing of scanner and camera-head tasks"), 0);
    row->Add(texts, 1, wxALL, 10);
    row->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALL, 10);
    SetSizerAndFit(row);
    CentreOnParent();
}

// The dialog lives on the stack and is destroyed on return, so no call to Destroy is needed. The
// caller gets the id of the chosen kind or wxID_CANCEL and has to test for the latter.
int WxTaskDialogs::SelectProcess()
{
    CSelectProcessDlg dialog(m_Parent);
    return dialog.ShowModal();
}

// The form is edited in place. True means that OK was pressed and OnOK has stored the fields; on
// any other end the caller gets false and should not take the form as confirmed.
bool WxTaskDialogs::EditScanPreProcess(ScanPreProcessForm& form)
{
    CTARVENscanPreProcessDlg dialog(m_Parent, form);
    return dialog.ShowModal() == wxID_OK;
}

bool WxTaskDialogs::EditLumirayPreProcess(LumirayPreProcessForm& form)
{
    CLumirayPreProcessDlg dialog(m_Parent, form);
    return dialog.ShowModal() == wxID_OK;
}

// Files picked during the dialog are already in the form when it ends, even if the answer is
// false, so the return value alone tells whether the edit counts.
bool WxTaskDialogs::EditOrb500Process(Orb500ProcessForm& form)
{
    COrb500ProcessDlg dialog(m_Parent, form);
    return dialog.ShowModal() == wxID_OK;
}
