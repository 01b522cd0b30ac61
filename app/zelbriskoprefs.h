#pragma once
// ZelBriskoPrefs: the modeless "Preferences" dialog, and at the same time the applied preference set
// that the main window reads, stores and listens to.
//
// The dialog edits a private second set (editedProperties) through plain widgets bound by property
// widget connectors. Apply (or OK) copies the edited set and its codec settings block into the
// applied set, whose change notifications reach the rest of the program; Cancel and the close button
// only hide the dialog, and the next show() starts again from the applied values. Apply is enabled
// exactly while the two sets (values or settings blocks) differ.
//
// Values the main window writes into the applied set itself (window position, the renderer a viewer
// actually uses) are copied into the edited set, so that they never count as a pending edit.
//
// GUI thread only.

#include "app/zelbriskoprefsproperties.h"
#include "gui/kqtupropertywidgetconnector.h"

#include <QDialog>

#include <array>
#include <memory>
#include <string>

namespace Ui {
class ZelBriskoPrefs;
}

class ZelBriskoPrefs : public QDialog, public ZelBriskoPrefsProperties
{
    Q_OBJECT

public:
    // The main window passes an empty text, itself as parent and no flags; the dialog adds its own
    // fixed-size, titled dialog hints. Built hidden.
    explicit ZelBriskoPrefs(const std::string& text = std::string(), QWidget* parent = nullptr,
                            Qt::WindowFlags flags = Qt::WindowFlags());
    ZelBriskoPrefs(const ZelBriskoPrefs&) = delete;
    ZelBriskoPrefs& operator=(const ZelBriskoPrefs&) = delete;
    ~ZelBriskoPrefs() override;

    // The renderer a viewer actually uses (its number, 0 ... 3): stored in the applied set when the
    // renderer property accepts it, ignored otherwise.
    void setRenderer(int f_renderer);

    // ---- hooks of the applied set ----
    // A value written into the applied set appears in the edited set.
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    // Changes of the edited set re-evaluate the Apply button; other senders go to the provider.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    using ZelBriskoPrefsProperties::onCallback;

public slots:
    // Starts from the applied values, disables Apply and shows the dialog (modeless).
    virtual void show();
    // Applies, then hides.
    void accept() override;
    void on_mp_pushButton_codec_select_clicked();
    void on_mp_pushButton_apply_clicked();

private slots:
    void on_mp_pushButton_defpath_clear_clicked();
    void on_mp_pushButton_defpath_select_clicked();

private:
    // Enables Apply when the edited set differs from the applied set in a value or in the block.
    void updateApplyButton();

    std::unique_ptr<Ui::ZelBriskoPrefs> m_ui;
    ZelBriskoPrefsProperties editedProperties;
    std::array<KqtuPropertyWidgetConnector, 10> m_connectors;
};

// The data path a folder chooser's answer stands for: native separators become "/", and one
// trailing "/" is removed, except from the root "/" itself, which stays the root.
QString zelBriskoChosenDataPath(const QString& fcr_selected);
