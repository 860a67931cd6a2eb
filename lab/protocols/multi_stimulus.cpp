/*
 * Keeps one settings record per amplifier output, shows the record of one selected row in the
 * controls and writes each edit to all selected rows. Edits of file, level, slew and relative mode
 * go through programStimulus(), which loads the file, adjusts its segments and hands them to the
 * library; steering goes to the library directly. The updating flag is set while code fills the
 * widgets, so that their slots neither store nor program anything. setAmp() has to come first,
 * since it sizes the records and sets the handle and the level unit.
 */
#include "protocols/multi_stimulus.h"

#include <QDir>
#include <QMetaType>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "protocols/stimulus_editor.h"
#include "shell/program_settings.h"
#include "shell/prompts.h"
#include "ui_multi_stimulus.h"

namespace {
// The steering fields of the extended properties: first and last destination
// and whether the user may switch steering.
int steer_destination_first(const pelmora_hw_props_ex_01& x) { return x.reserved_a; }
int steer_destination_last(const pelmora_hw_props_ex_01& x) { return x.reserved_b; }
bool steer_switchable(const pelmora_hw_props_ex_01& x) { return x.reserved_c != 0; }

// Bounds the reported count, which sizes the settings and drives the loops over all outputs.
int output_count(const pelmora_hw_props& p) { return std::clamp(p.nstimuli, 0, max_channel_count); }
}  // namespace

MultiStimulus::MultiStimulus(QWidget* parent, ProgramSettings* settings_in)
    : QWidget(parent), ui(new Ui::MultiStimulus), settings(settings_in) {
    ui->setupUi(this);
    connect(ui->listWidget_Stimuli, &QListWidget::itemSelectionChanged, this, &MultiStimulus::stimuliSelectionChanged);
    connect(ui->ComboBox_Stimuli, &QComboBox::currentIndexChanged, this, &MultiStimulus::selectStimulusFile);
    connect(ui->ToolButton_Stimuli, &QToolButton::clicked, this, &MultiStimulus::openVcmdEditor);
    // editingFinished comes only from the user's entry, so setValue() calls in this class do not
    // program the outputs through this connection.
    connect(ui->SpinBox_SetVoltage, &QDoubleSpinBox::editingFinished, this,
            qOverload<>(&MultiStimulus::updateHoldingVoltage));
    connect(ui->pushButton_InvertSetVoltage, &QPushButton::clicked, this, &MultiStimulus::invertHoldingVoltage);
    connect(ui->pushButton_SetVoltage, &QPushButton::clicked, this, qOverload<>(&MultiStimulus::updateHoldingVoltage));
    refreshStimulusSelector();
    qRegisterMetaType<std::vector<int>>("std::vector<int>");
    qRegisterMetaType<std::vector<double>>("std::vector<double>");
    // openVcmdEditor() runs the editor through this callable, the first time and again whenever
    // closing is refused.
    run_editor = [](StimulusEditor& editor) { editor.exec(); };
}

MultiStimulus::~MultiStimulus() = default;

// Null selects the panel's own library, so the pointer stays usable without tests at each call.
void MultiStimulus::setLibrary(StimulusLibrary* l) { library = l ? l : &own_library; }

QString MultiStimulus::stimuliFolder() const {
    return QString::fromStdString((settings ? settings->getUserDirectory() : std::string(".")) + "/stimuli");
}

// Every pause() needs a matching resume(). Both do nothing without an amplifier or an acquisition.
void MultiStimulus::pause() {
    if (amp && acquisition) acquisition->interruptAcquisition(true);
}
void MultiStimulus::resume() {
    if (amp && acquisition) acquisition->resumeAcquisition(true);
}

std::vector<int> MultiStimulus::selectedRows() const {
    std::vector<int> rows;
    // Qt does not sort this list, so the front row used by stimuliSelectionChanged() need not be
    // the lowest one.
    for (const QModelIndex& i : ui->listWidget_Stimuli->selectionModel()->selectedRows()) rows.push_back(i.row());
    return rows;
}

void MultiStimulus::setAmp(const AmpProperties* amp_new, StimulusAcquisition* acquisition_new) {
    // A null amplifier leaves the previous one and all its settings in place.
    if (!amp_new) return;
    amp = amp_new;
    acquisition = acquisition_new;
    // Held until the widgets are filled; the slots they trigger would otherwise program outputs
    // with half-set values.
    updating = true;
    step_scan_state = false;
    handle = amp->handle;
    hw_props = amp->props;
    hw_props_ex = amp->props_ex;
    // The records already hold the copies from amp when the library is asked to fill them through
    // the handle.
    library->getHwProps(handle, &hw_props);
    library->getHwPropsEx(handle, &hw_props_ex);

    ui->frame_Steer->setVisible(hw_props_ex.supports_stimulus_steer);
    ui->checkBox_Steer->setEnabled(steer_switchable(hw_props_ex));
    // The spin box counts destinations from 1, the settings and the library from 0: 0 to 3 is
    // shown as 1 to 4.
    ui->spinBox_Steer->setRange(steer_destination_first(hw_props_ex) + 1, steer_destination_last(hw_props_ex) + 1);

    // Read before refreshStimulusSelector() replaces the entries. The names are provisional, as
    // the helper call below gives the selected rows the first file of the new list.
    const std::string first_file = ui->ComboBox_Stimuli->count() > 0
                                       ? ui->ComboBox_Stimuli->itemText(0).toStdString()
                                       : std::string();
    stimulus_settings.assign(static_cast<std::size_t>(output_count(hw_props)), StimulusIndexSettings{});
    for (auto& s : stimulus_settings) s.file_name = first_file;

    refreshStimulusSelector();
    refreshStimulusList();
    ui->ComboBox_Stimuli->setCurrentIndex(0);

    // The prefix is chosen for a thousand LSBs, so an LSB of 0.001 asks for the prefix of 1.
    // Levels are divided by this scale for display and multiplied by it in getHoldingVoltage().
    level_unit = si_prefix(1000 * amp->props.stimulus_value_lsb);
    const std::size_t units = wcsnlen(hw_props_ex.stimulus_units, PELMORA_TEXT_SIZE);
    ui->SpinBox_SetVoltage->setSuffix(QString::fromStdString(
        " " + level_unit.prefix + wstring_to_string(std::wstring(hw_props_ex.stimulus_units, units))));
    ui->SpinBox_SetVoltage->setRange(amp->props.stimulus_value_min / level_unit.scale,
                                     amp->props.stimulus_value_max / level_unit.scale);
    ui->SpinBox_SetVoltage->setSingleStep(amp->props.stimulus_value_lsb / level_unit.scale);
    ui->SpinBox_SetVoltage->setValue(0);
    // With updating set, this only rewrites the label.
    updateHoldingVoltage(false);

    // Has to be cleared before the first file is applied, because programStimulus() returns at
    // once while the flag is set.
    updating = false;
    ui->listWidget_Stimuli->selectAll();
    selectStimulusFileHelper(0, true);

    ui->comboBox_Slew->clear();
    for (int i = 0; i < hw_props_ex.slew_count; ++i) {
        const wchar_t* label = nullptr;
        QString text;
        if (library->slewLabel(currentHandle(), i, &label) == PELMORA_ERR_OK && label)
            text = unit_label_text(QString::fromStdString(wstring_to_string(label)));
        // A label that cannot be read still adds an empty entry, so that the entry's index stays
        // the library's slew index, which is stored as slew_choice.
        ui->comboBox_Slew->addItem(text);
    }
    ui->comboBox_Slew->setEnabled(hw_props_ex.slew_count >= 1);
    ui->checkBox_SlewOverride->setEnabled(hw_props_ex.slew_count >= 1);
    ui->groupBox_AsyncControls->setVisible(hw_props.supports_async_stimulus);
}

bool MultiStimulus::writeExample(const QString& folder, bool icmd) const {
    const std::string path = (folder + (icmd ? "/example.icmd" : "/example.vcmd")).toStdString();
    // An existing example is overwritten. The two kinds differ only in extension and value scale.
    std::ofstream out(path, std::ios::trunc);
    out << "PelmoraLabVcmd\nVersion 4\ndelta_count 1\nrepeat_count 1\n"
        << (icmd ? "value_scale 1e-12\n" : "value_scale 1e-3\n")
        << "time_scale 1e-3\nflat 0 20 0 0\nflat 20 20 0 0\nflat 0 20 0 0\n";
    return static_cast<bool>(out);
}

void MultiStimulus::refreshStimulusSelector() {
    if (!amp) return;
    const QString folder = stimuliFolder();
    const bool icmd = amp->props.supports_icmd;
    const QStringList pattern{icmd ? "*.icmd" : "*.vcmd"};
    QStringList names = QDir(folder).entryList(pattern, QDir::Files, QDir::Unsorted);
    // A missing folder and one without matching files both end up here; create_directories()
    // reports no error for a folder that already exists.
    if (names.isEmpty()) {
        std::error_code error;
        std::filesystem::create_directories(folder.toStdString(), error);
        if (error) {
            prompts().message(nullptr, Prompts::Icon::Information, "Error",
                              "\nThe stimulus directory doesn't exist and could not be created.\nPlease check the "
                              "user permissions.\n" +
                                  QString::fromStdString(error.message()),
                              {"Ok"}, 0, 0);
            // Leaves before the selector is cleared, so the old entries remain.
            return;
        }
        // If the example cannot be written, the second listing is empty too and the selector ends
        // up without entries.
        writeExample(folder, icmd);
        names = QDir(folder).entryList(pattern, QDir::Files, QDir::Unsorted);
    }
    // The old value is put back instead of false, because setAmp() and openVcmdEditor() call this
    // with the flag already set and still need it afterwards.
    const bool was = updating;
    updating = true;
    ui->ComboBox_Stimuli->clear();
    ui->ComboBox_Stimuli->addItems(names);
    updating = was;
}

void MultiStimulus::refreshStimulusList() {
    if (!validAmp()) return;
    QListWidget* list = ui->listWidget_Stimuli;
    // Saved first, since clear() drops the selection along with the items.
    const std::vector<int> selected = selectedRows();
    {
        // Without the block, clearing and selecting again would run stimuliSelectionChanged(),
        // which reloads the controls from the settings.
        const QSignalBlocker block(list);
        list->clear();
        for (std::size_t i = 0; i < stimulus_settings.size(); ++i)
            list->addItem(QString("%1: %2")
                              .arg(static_cast<int>(i) + 1, 2)
                              .arg(QString::fromStdString(stimulus_settings[i].file_name)));
        for (int row : selected)
            if (QListWidgetItem* item = list->item(row)) item->setSelected(true);
    }
}

void MultiStimulus::stimuliSelectionChanged() {
    const std::vector<int> rows = selectedRows();
    ui->groupBox_Settings->setEnabled(!rows.empty());
    // With several rows selected the controls show only the front one, yet the next edit of a
    // control is written to all of them.
    if (!rows.empty()) selectStimulusIndex(rows.front());
}

void MultiStimulus::selectStimulusIndex(int index) {
    if (index < 0 || index >= static_cast<int>(stimulus_settings.size())) return;
    const StimulusIndexSettings& s = stimulus_settings[static_cast<std::size_t>(index)];
    // Otherwise each setter below would run its slot and copy this output's values to every
    // selected row.
    updating = true;
    int found = -1;
    for (int i = ui->ComboBox_Stimuli->count() - 1; i >= 0; --i)
        if (ui->ComboBox_Stimuli->itemText(i).toStdString() == s.file_name) {
            found = i;
            break;
        }
    // A file no longer in the selector gives -1, which shows no file but keeps the stored name.
    ui->ComboBox_Stimuli->setCurrentIndex(found);
    ui->checkBox_UseStimulus->setChecked(s.use_stimulus);
    ui->checkBox_StimulusRelative->setChecked(s.relative_to_hold);
    ui->SpinBox_SetVoltage->setValue(s.holding_level / level_unit.scale);
    updateHoldingVoltage(false);
    ui->checkBox_Steer->setChecked(s.steer_enable);
    ui->spinBox_Steer->setValue(s.steer_destination + 1);
    ui->checkBox_SlewOverride->setChecked(s.slew_override);
    ui->comboBox_Slew->setCurrentIndex(s.slew_choice);
    // Clears the flag instead of restoring it, so a caller that had set it would lose it here.
    updating = false;
}

void MultiStimulus::selectStimulusFileHelper(int file_index, bool program_stimulus) {
    // One pause covers all the rows, hence the false passed to programStimulus() below.
    pause();
    // Index -1 yields an empty name, which programStimulus() takes as no stimulus for the output.
    const std::string name = ui->ComboBox_Stimuli->itemText(file_index).toStdString();
    for (int row : selectedRows()) {
        if (row >= static_cast<int>(stimulus_settings.size())) continue;
        stimulus_settings[static_cast<std::size_t>(row)].file_name = name;
        if (program_stimulus) programStimulus(row, false);
    }
    resume();
    refreshStimulusList();
}

void MultiStimulus::selectStimulusFile(int file_index) {
    if (!updating) selectStimulusFileHelper(file_index, true);
}

// From displayed to stimulus units: 250 at a scale of 0.001 is 0.25.
double MultiStimulus::getHoldingVoltage() { return ui->SpinBox_SetVoltage->value() * level_unit.scale; }

void MultiStimulus::invertHoldingVoltage() {
    ui->SpinBox_SetVoltage->setValue(-ui->SpinBox_SetVoltage->value());
    // setValue() does not emit editingFinished, so the new level has to be applied explicitly.
    updateHoldingVoltage(false);
}

// The argument is ignored: passing false still programs the selected rows unless updating is set.
void MultiStimulus::updateHoldingVoltage(bool) { updateHoldingVoltage(); }

void MultiStimulus::updateHoldingVoltage() {
    const double level = getHoldingVoltage();
    const std::size_t units = wcsnlen(hw_props_ex.stimulus_units, PELMORA_TEXT_SIZE);
    ui->label_HoldingVoltage->setText(
        QString::number(level / level_unit.scale, 'g', 6) +
        QString::fromStdString(" " + level_unit.prefix + wstring_to_string(std::wstring(hw_props_ex.stimulus_units, units))));
    // The label follows every change; storing and programming the level are left to changes made
    // outside a refill.
    if (updating) return;
    pause();
    for (int row : selectedRows()) {
        if (row >= static_cast<int>(stimulus_settings.size())) continue;
        stimulus_settings[static_cast<std::size_t>(row)].holding_level = level;
        programStimulus(row, false);
    }
    resume();
    refreshStimulusList();
}

// Loads the output's file into the shared stimulus member, turns it into segments, applies offset
// and slew, and sends the result to the library. Pass use_pause as false when the caller has
// already paused around a loop; a pause here would then resume acquisition between rows.
void MultiStimulus::programStimulus(int index, bool use_pause) {
    if (updating || index < 0 || index >= static_cast<int>(stimulus_settings.size())) return;
    const StimulusIndexSettings& s = stimulus_settings[static_cast<std::size_t>(index)];
    if (s.file_name.empty()) {
        // No stimulus chosen for this output: nothing to load or play; the
        // step scan hears that there is no delta segment.
        if (step_scan_state)
            emit updateDeltaInfo({}, {}, {}, {}, 0, index, 0.0);
        return;
    }
    const std::string path = stimuliFolder().toStdString() + "/" + s.file_name;
    const std::string error = stimulus.loadFromFile(path);
    if (!error.empty()) {
        prompts().message(this, Prompts::Icon::Information, "Error", QString::fromStdString(error), {"Ok"}, 0, 0);
        // A file that fails to load leaves the library's stimulus for this output untouched.
        return;
    }
    // For a relative stimulus the holding level is added to each segment: 0.01 in the file at a
    // hold of 0.05 is sent as 0.06.
    const double offset = s.relative_to_hold ? s.holding_level : 0.0;
    if (step_scan_state && stimulus.delta_delay_state) {
        flat_element delay = delay_template;
        delay.duration = stimulus.delta_delay_value;
        delay.amplitude = offset;
        // Must come before appendSegments(), or the delay would be missing from the segments.
        stimulus.appendElement(delay);
    }
    std::vector<pelmora_stimulus_segment_ex> segments;
    stimulus.appendSegments(segments);
    std::vector<int> deltas;
    std::vector<double> initials, steps, durations;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        auto& seg = segments[k];
        seg.value += offset;
        // Type 2 holds the duration of one ramp step, so 10 steps of 0.002 count as 0.02. Other
        // types add no entry, so positions in durations can differ from those in segments.
        if (seg.type == 0 || seg.type == 1)
            durations.push_back(seg.duration);
        else if (seg.type == 2)
            durations.push_back(seg.duration * seg.ramp_steps);
        if (s.slew_override) seg.slew = s.slew_choice;
        if (seg.type == 1) {
            // The position in the segment list is kept, with the start value after the offset; the
            // three delta lists stay the same length.
            deltas.push_back(static_cast<int>(k));
            initials.push_back(seg.value);
            steps.push_back(seg.value_delta);
        }
    }
    // Comes before the amplifier test, so a step scan gets its data even when nothing can be
    // programmed.
    if (step_scan_state) {
        emit updateDeltaInfo(deltas, initials, steps, durations, stimulus.delta_count, index, offset);
        emit updateMarkerInfo(stimulus.markers);
    }
    if (!amp) return;
    if (use_pause) pause();
    library->setStimulus(handle, segments.data(), static_cast<int>(segments.size()), stimulus.delta_count,
                         stimulus.repeat_count, index);
    library->setHold(handle, ui->SpinBox_SetVoltage->value() * level_unit.scale, index);
    if (use_pause) resume();
    // Samples times period gives the length to display: 40000 samples at 0.000025 s are 1 s. The
    // hint is held back during continuous acquisition.
    const unsigned long long n = library->sampleCount(currentHandle(), index, hw_props.sample_period_min);
    if (!acquisition || !acquisition->isContinuous())
        emit domainHint(0.0, static_cast<double>(n) * hw_props.sample_period_min);
}

void MultiStimulus::openVcmdEditor() {
    StimulusEditor editor(this, settings);
    editor.setAmp(amp);
    editor.setHoldingVoltage(getHoldingVoltage());
    editor.setStepScanState(step_scan_state);
    // The editor's list and the selector may list the folder in different
    // orders (a file added since): the file in use is found by its name.
    auto* list = editor.findChild<QListWidget*>("listWidget_Stimuli");
    const QString in_use_name = ui->ComboBox_Stimuli->currentText();
    const auto in_use = list->findItems(in_use_name, Qt::MatchExactly);
    list->setCurrentRow(in_use.isEmpty() ? -1 : list->row(in_use.front()));
    run_editor(editor);
    // However the run ended, unsaved edits are offered before the editor goes;
    // staying with them runs the editor again.
    while (!editor.close()) run_editor(editor);
    emit editorDone();
    // Keeps the selector's slot from programming while entries are replaced; the file is stored by
    // the helper call below instead.
    updating = true;
    refreshStimulusSelector();
    // The file highlighted at Done, by name; none chosen leaves none. Closed
    // otherwise, the file in use stays (read again: it may have been saved).
    const QListWidgetItem* chosen = list->currentItem();
    const QString name = editor.closedByDone() ? (chosen ? chosen->text() : QString()) : in_use_name;
    const int f = name.isEmpty() ? -1 : ui->ComboBox_Stimuli->findText(name, Qt::MatchExactly);
    ui->ComboBox_Stimuli->setCurrentIndex(f);
    selectStimulusFileHelper(f, false);
    updating = false;
    if (amp) {
        pause();
        // All outputs are programmed, not just the selected ones, because any of them may use a
        // file that was edited. The flag must be clear by now.
        for (int i = 0; i < static_cast<int>(stimulus_settings.size()); ++i) programStimulus(i, false);
        resume();
    }
}

void MultiStimulus::startStimulus(int index) {
    if (!validAmp()) return;
    if (index == -1) {
        // Index -1 stands for all outputs, which are passed to the library in a single call as 0
        // to count - 1.
        std::vector<int> all(static_cast<std::size_t>(output_count(hw_props)));
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
        library->startStimuli(currentHandle(), all.data(), static_cast<int>(all.size()), true, true, 1);
    } else {
        library->startStimulus(currentHandle(), index, true, true, 1);
    }
}

void MultiStimulus::stopStimulus(int index) {
    if (!validAmp()) return;
    if (index == -1) {
        // Stopping all outputs takes one library call for each.
        for (int i = 0; i < output_count(hw_props); ++i) library->stopStimulus(currentHandle(), i, true);
    } else {
        library->stopStimulus(currentHandle(), index, true);
    }
}

void MultiStimulus::autoCompStimulus(int index) {
    // Here -1 does not mean all outputs; the request is ignored.
    if (!validAmp() || index == -1) return;
    library->autoComp(handle, index);
    refreshStimulusList();
}

// Sends the stored steering of one output again without changing it, for callers outside the
// steering slots.
void MultiStimulus::updateSteeringInHW(int index) {
    if (!validAmp() || index < 0 || index >= static_cast<int>(stimulus_settings.size())) return;
    const StimulusIndexSettings& s = stimulus_settings[static_cast<std::size_t>(index)];
    library->steer(currentHandle(), index, s.steer_destination, s.steer_enable);
}

// Nothing is sent here; the state is used the next time programStimulus() runs.
void MultiStimulus::setStepScanState(bool state) { step_scan_state = state; }

void MultiStimulus::on_pushButton_Start_clicked() {
    if (!validAmp()) return;
    const std::vector<int> rows = selectedRows();
    library->startStimuli(currentHandle(), rows.data(), static_cast<int>(rows.size()), true,
                          ui->checkBox_ContinuousStart->isChecked(), 1);
}

void MultiStimulus::on_pushButton_Stop_clicked() {
    if (!validAmp()) return;
    for (int row : selectedRows()) library->stopStimulus(currentHandle(), row, ui->checkBox_ContinuousStop->isChecked());
}

void MultiStimulus::on_checkBox_SlewOverride_toggled(bool checked) {
    // Done even while updating, so that the slew list matches the output that
    // selectStimulusIndex() is showing.
    ui->comboBox_Slew->setEnabled(checked);
    if (updating) return;
    for (int row : selectedRows()) {
        if (row >= static_cast<int>(stimulus_settings.size())) continue;
        stimulus_settings[static_cast<std::size_t>(row)].slew_override = checked;
        // This loop has no pause around it, so each row pauses and resumes by itself.
        programStimulus(row, true);
    }
}

void MultiStimulus::on_comboBox_Slew_currentIndexChanged(int index) {
    if (updating) return;
    for (int row : selectedRows()) {
        if (row >= static_cast<int>(stimulus_settings.size())) continue;
        stimulus_settings[static_cast<std::size_t>(row)].slew_choice = index;
        programStimulus(row, true);
    }
}

void MultiStimulus::on_checkBox_Steer_toggled(bool checked) {
    if (updating) return;
    for (int row : selectedRows()) {
        if (row >= static_cast<int>(stimulus_settings.size())) continue;
        auto& s = stimulus_settings[static_cast<std::size_t>(row)];
        s.steer_enable = checked;
        // Steering is separate from the segments, so the stimulus need not be programmed again.
        library->steer(currentHandle(), row, s.steer_destination, checked);
    }
}

void MultiStimulus::on_spinBox_Steer_valueChanged(int value) {
    if (updating) return;
    for (int row : selectedRows()) {
        if (row >= static_cast<int>(stimulus_settings.size())) continue;
        auto& s = stimulus_settings[static_cast<std::size_t>(row)];
        // Back from the displayed number, which starts at 1, to the library's, which starts at 0.
        s.steer_destination = value - 1;
        library->steer(currentHandle(), row, value - 1, s.steer_enable);
    }
}

void MultiStimulus::on_checkBox_UseStimulus_toggled(bool checked) {
    if (updating) return;
    // The acquisition gets one start flag for the whole panel, while use_stimulus is kept for each
    // output.
    if (amp && acquisition) acquisition->setStartStimuli(checked);
    for (int row : selectedRows())
        if (row < static_cast<int>(stimulus_settings.size()))
            stimulus_settings[static_cast<std::size_t>(row)].use_stimulus = checked;
    refreshStimulusList();
}

void MultiStimulus::on_checkBox_StimulusRelative_toggled(bool checked) {
    if (updating) return;
    if (amp) {
        pause();
        for (int row : selectedRows()) {
            if (row >= static_cast<int>(stimulus_settings.size())) continue;
            stimulus_settings[static_cast<std::size_t>(row)].relative_to_hold = checked;
            // The offset is part of the segment values already sent, so switching relative mode
            // means sending them again.
            programStimulus(row, false);
        }
        resume();
    }
    refreshStimulusList();
}
