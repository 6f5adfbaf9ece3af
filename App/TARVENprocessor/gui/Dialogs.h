// The dialogs of the batch processor: the choice of a task kind, the three task dialogs over
// their forms (TARVENprocessor/TaskDialogs.h), and the about box.
#pragma once

#include "TARVENprocessor/TaskDialogs.h"

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxChoice;
class wxListCtrl;

// Ends with the id of the pressed kind (IDC_SELECT_*) or wxID_CANCEL.
class CSelectProcessDlg : public wxDialog {
public:
    explicit CSelectProcessDlg(wxWindow* parent);
};

// A task dialog: edits, check boxes and "browse..." buttons bound to a form.
class TaskDialogBase : public wxDialog {
protected:
    TaskDialogBase(wxWindow* parent, const wxString& caption, DialogKind kind);
    void BindBrowseButtons();
    void SetText(int id, const std::wstring& text);
    std::wstring Text(int id) const;
    void SetCheck(int id, bool value);
    bool Check(int id) const;
    static void FillChoice(wxChoice* choice, const std::vector<ListEntry>& entries, int selection);
    // After a multiple choice (the camera-head sources).
    virtual void OnFilesChosen(const std::vector<std::wstring>&) {}

    DialogKind m_Kind;
};

class CTARVENscanPreProcessDlg : public TaskDialogBase {
public:
    CTARVENscanPreProcessDlg(wxWindow* parent, ScanPreProcessForm& form);

private:
    void OnOK(wxCommandEvent& event);
    ScanPreProcessForm& m_Form;
};

class CLumirayPreProcessDlg : public TaskDialogBase {
public:
    CLumirayPreProcessDlg(wxWindow* parent, LumirayPreProcessForm& form);

private:
    void OnOK(wxCommandEvent& event);
    LumirayPreProcessForm& m_Form;
};

class COrb500ProcessDlg : public TaskDialogBase {
public:
    COrb500ProcessDlg(wxWindow* parent, Orb500ProcessForm& form);

private:
    void OnOK(wxCommandEvent& event);
    void OnFilesChosen(const std::vector<std::wstring>& files) override;
    void FillSources();
    Orb500ProcessForm& m_Form;
    wxListCtrl* m_Sources = nullptr;
};

class CAboutDlg : public wxDialog {
public:
    explicit CAboutDlg(wxWindow* parent);
};

// The dialogs as the tasks and the document use them.
class WxTaskDialogs : public TaskDialogs {
public:
    void SetParent(wxWindow* parent) { m_Parent = parent; }
    int SelectProcess() override;
    bool EditScanPreProcess(ScanPreProcessForm& form) override;
    bool EditLumirayPreProcess(LumirayPreProcessForm& form) override;
    bool EditOrb500Process(Orb500ProcessForm& form) override;

private:
    wxWindow* m_Parent = nullptr;
};
