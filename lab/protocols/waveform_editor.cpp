/*
 * Shows a waveform definition in a form and lets epoch types be picked from a list in the table's
 * first row. The delegate works on texts: it fills a combo box from Protocol's type names, selects
 * the one that matches the cell and writes the chosen text back to the model.
 */
#include "protocols/waveform_editor.h"

#include <QComboBox>

#include "protocols/protocol.h"
#include "ui_waveform_editor.h"

QWidget* ComboBoxDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* box = new QComboBox(parent);
    for (int type = 0; type <= 6; ++type) box->addItem(QString::fromStdString(Protocol::waveformTypeToText(type)));
    return box;
}

void ComboBoxDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* box = static_cast<QComboBox*>(editor);
    const QString text = index.model()->data(index, Qt::EditRole).toString();
    // A cell text that matches no type leaves the box on its first entry.
    for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i) == text) {
            box->setCurrentIndex(i);
            break;
        }
    // Opens the list at once, saving the user a second click.
    box->showPopup();
}

void ComboBoxDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
}

void ComboBoxDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex&) const {
    editor->setGeometry(option.rect);
}

// The table is made the delegate's parent because setItemDelegateForRow does not take ownership.
void WaveformTable::installTypeDelegate() { setItemDelegateForRow(0, new ComboBoxDelegate(this)); }

WaveformEditor::WaveformEditor(QWidget* parent) : QWidget(parent), ui(new Ui::WaveformEditor) {
    ui->setupUi(this);
    ui->tableWidget->installTypeDelegate();
}

WaveformEditor::~WaveformEditor() = default;

void WaveformEditor::loadWaveform(const WaveformDefinition& d) {
    ui->groupBox_AnalogWaveform->setChecked(d.analog_enabled);
    // Any source other than 1 selects the epochs.
    if (d.analog_source == 1)
        ui->radioButton_StimulusFile->setChecked(true);
    else
        ui->radioButton_Epochs->setChecked(true);
    ui->comboBox_HoldingLevel->setCurrentIndex(d.intersweep_holding);
    ui->groupBox_DigitalOutputs->setChecked(d.digital_enabled);
    ui->checkBox_ActiveHighDigitalTrans->setChecked(d.active_high);
    const int columns = ui->tableWidget->columnCount();
    // Stops at the shorter of the two: five epochs in a three-column table fill three cells. The
    // table owns each new item and deletes the one it replaces.
    for (int i = 0; i < static_cast<int>(d.epochs.size()) && i < columns; ++i)
        ui->tableWidget->setItem(0, i, new QTableWidgetItem(QString::fromStdString(
                                           Protocol::waveformTypeToText(d.epochs[i].type))));
}
