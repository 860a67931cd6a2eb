// The 21 exported functions and the two handle tables behind them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "pelmora_qrf.h"
#include "qrf_api_internal.h"
#include "qrf_format.h"
#include "qrf_handle_table.h"
#include "qrf_reader.h"
#include "qrf_writer.h"

namespace {

// Writers and readers have separate tables, so a handle has meaning only together with its
// function family: the qrfw_ calls look it up among writers, the qrfr_ calls among readers.
qrf_handle_table<qrf_writer, qrf_format::handle_slots> writers;
qrf_handle_table<qrf_reader, qrf_format::handle_slots> readers;

// Both initialize exports end here. The handle is set to -1 before anything else can fail, so a
// caller who ignores the error code does not keep a stale number.
int open_writer(int *handle, unsigned version, const char *path, unsigned short channels,
                unsigned char value_is_period, double period_or_rate, unsigned char bits, unsigned samples_per_frame)
{
    if (handle == nullptr)
        return QRF_ERR_INVALID_ARGUMENT;
    *handle = -1;
    // The arguments are checked before the file is touched, because create empties an existing
    // file and a bad channel count must not cost the caller its old data.
    if (path == nullptr || !qrf_writer::arguments_valid(version, channels, bits, samples_per_frame))
        return QRF_ERR_INVALID_ARGUMENT;
    int error = QRF_OK;
    *handle = writers.add(
        [&](int &err) -> std::unique_ptr<qrf_writer> {
            // The factory reports its failure through err and a null pointer. The open file passes
            // into the writer, which owns it from then on.
            auto file = qrf_posix_file::create(path);
            if (!file) {
                err = QRF_ERR_FILE;
                return nullptr;
            }
            return std::make_unique<qrf_writer>(std::move(file), version, channels, value_is_period, period_or_rate,
                                                bits, samples_per_frame);
        },
        error);
    return error;
}

} // namespace

// The factory only hands over the finished object and sets no error. The local error is not passed
// on, so the caller learns of a failure from the returned -1 alone.
int qrf_register_writer(std::unique_ptr<qrf_writer> writer)
{
    int error = QRF_OK;
    return writers.add([&](int &) { return std::move(writer); }, error);
}

int qrf_register_reader(std::unique_ptr<qrf_reader> reader)
{
    int error = QRF_OK;
    return readers.add([&](int &) { return std::move(reader); }, error);
}

// The returned pointer does not carry ownership. It dangles once qrfw_finalize or qrfr_close has
// deleted the object behind the handle.
qrf_writer *qrf_find_writer(int handle) { return writers.find(handle); }
qrf_reader *qrf_find_reader(int handle) { return readers.find(handle); }

// ---- writer ----

int qrfw_initialize_old(int *handle, unsigned version, const char *path, unsigned short channels,
                        unsigned char value_is_period, double period_or_rate, unsigned char bits,
                        unsigned samples_per_frame)
{
    return open_writer(handle, version, path, channels, value_is_period, period_or_rate, bits, samples_per_frame);
}

// Same as qrfw_initialize_old, but with the frame version fixed to version 1 instead of chosen by
// the caller.
int qrfw_initialize(int *handle, const char *path, unsigned short channels, unsigned char value_is_period,
                    double period_or_rate, unsigned char bits, unsigned samples_per_frame)
{
    return open_writer(handle, qrf_format::frame_version_1, path, channels, value_is_period, period_or_rate, bits,
                       samples_per_frame);
}

int qrfw_set_channel_scale(int handle, int channel, double scale)
{
    qrf_writer *w = writers.find(handle);
    return w ? w->set_channel_scale(channel, scale) : QRF_ERR_INVALID_HANDLE;
}

int qrfw_set_channel_label(int handle, int channel, const char *label, int length)
{
    qrf_writer *w = writers.find(handle);
    return w ? w->set_channel_label(channel, label, length) : QRF_ERR_INVALID_HANDLE;
}

int qrfw_header_metadata_add(int handle, int id, const void *data, int size)
{
    qrf_writer *w = writers.find(handle);
    return w ? w->add_metadata(id, data, size) : QRF_ERR_INVALID_HANDLE;
}

int qrfw_start_writing_frames(int handle)
{
    qrf_writer *w = writers.find(handle);
    return w ? w->start_writing_frames() : QRF_ERR_INVALID_HANDLE;
}

int qrfw_write_samples(int handle, int channel, const short *samples, unsigned count)
{
    qrf_writer *w = writers.find(handle);
    return w ? w->write_samples(channel, samples, count) : QRF_ERR_INVALID_HANDLE;
}

int qrfw_finalize(int handle)
{
    qrf_writer *w = writers.find(handle);
    if (!w)
        return QRF_ERR_INVALID_HANDLE;
    // The result is saved first because the writer is gone after the delete. The handle is given
    // up whatever finalize returned, so a failed finalize cannot be repeated with it.
    const int result = w->finalize();
    delete w;
    writers.clear(handle);
    return result;
}

// ---- reader ----

int qrfr_open(int *handle, const char *path)
{
    if (handle == nullptr)
        return QRF_ERR_INVALID_ARGUMENT;
    *handle = -1;
    if (path == nullptr)
        return QRF_ERR_INVALID_ARGUMENT;
    int error = QRF_OK;
    *handle = readers.add(
        [&](int &err) -> std::unique_ptr<qrf_reader> {
            // open_read returns null for a missing or locked file, and that null goes to the
            // reader as it is. Success or failure is then read from the reader's status.
            auto reader = std::make_unique<qrf_reader>(qrf_posix_file::open_read(path), path);
            if (reader->status() != QRF_OK) {
                // The status is copied out before the return destroys the reader.
                err = reader->status();
                return nullptr;
            }
            return reader;
        },
        error);
    return error;
}

int qrfr_close(int handle)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    delete r;
    readers.clear(handle);
    return QRF_OK;
}

int qrfr_get_info(int handle, qrf_file_info *info)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    if (!info)
        return QRF_ERR_INVALID_ARGUMENT;
    const qrf_file_header &h = r->header();
    // The answer is built in a zeroed local and copied out whole at the end, so the caller's
    // struct stays unchanged on every error path.
    qrf_file_info out{};
    out.version = h.version;
    out.channels = h.channels;
    out.bits = h.bits_per_sample;
    out.total_samples = h.total_samples;
    out.samples_per_frame = h.samples_per_frame;
    out.index_offset = h.index_offset;
    // The header stores one number, and the flag tells whether it is a rate or a period. The other
    // is its reciprocal: a stored period of 0.0001 is reported with a rate of 10000. The holds_
    // fields tell the caller which one was stored.
    if (h.rate_flag != 0) {
        out.holds_period = 0;
        out.holds_rate = 1;
        out.sample_rate = h.period_or_rate;
        out.sample_period = 1.0 / h.period_or_rate;
    } else {
        out.holds_period = 1;
        out.holds_rate = 0;
        out.sample_period = h.period_or_rate;
        out.sample_rate = 1.0 / h.period_or_rate;
    }
    *info = out;
    return QRF_OK;
}

namespace {

// Null means the index is out of range. The negative test comes before the cast, which would turn
// -1 into a huge unsigned number. The pointer refers into the reader's header and ends with the
// reader.
const qrf_metadata_entry *metadata_item(qrf_reader *r, int index)
{
    const auto &items = r->header().metadata;
    if (index < 0 || static_cast<std::size_t>(index) >= items.size())
        return nullptr;
    return &items[static_cast<std::size_t>(index)];
}

const std::string *channel_label(qrf_reader *r, int channel)
{
    const auto &labels = r->header().labels;
    if (channel < 0 || static_cast<std::size_t>(channel) >= labels.size())
        return nullptr;
    return &labels[static_cast<std::size_t>(channel)];
}

} // namespace

int qrfr_header_metadata_get_count(int handle, int *count)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    // The handle is checked before the output pointer here and in the other getters, so a call
    // with both wrong reports the handle.
    if (!count)
        return QRF_ERR_INVALID_ARGUMENT;
    *count = static_cast<int>(r->header().metadata.size());
    return QRF_OK;
}

int qrfr_header_metadata_get_info(int handle, int index, int *id, int *size)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    if (!id || !size)
        return QRF_ERR_INVALID_ARGUMENT;
    const qrf_metadata_entry *item = metadata_item(r, index);
    if (!item)
        return QRF_ERR_RANGE;
    *id = static_cast<int>(item->id);
    *size = static_cast<int>(item->data.size());
    return QRF_OK;
}

int qrfr_header_metadata_get(int handle, int index, void *dst, int dst_size)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    if (!dst || dst_size <= 0)
        return QRF_ERR_INVALID_ARGUMENT;
    const qrf_metadata_entry *item = metadata_item(r, index);
    if (!item)
        return QRF_ERR_RANGE;
    // A short buffer gets the leading bytes and the call still returns QRF_OK: a 10-byte item read
    // into 4 bytes yields the first 4. Callers who need all of it ask
    // qrfr_header_metadata_get_info for the size first.
    const std::size_t n = std::min(item->data.size(), static_cast<std::size_t>(dst_size));
    if (n > 0)
        std::memcpy(dst, item->data.data(), n);
    return QRF_OK;
}

int qrfr_header_metadata_get_cstr(int handle, int index, char *dst, int dst_size)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    if (!dst || dst_size <= 0)
        return QRF_ERR_INVALID_ARGUMENT;
    const qrf_metadata_entry *item = metadata_item(r, index);
    if (!item)
        return QRF_ERR_RANGE;
    // One byte is kept for the terminator, so a 16-byte item in a 16-byte buffer yields 15
    // characters and the zero. A buffer of 1 yields an empty string, and dst_size is at least 1
    // here, so the subtraction cannot wrap.
    const std::size_t n = std::min(item->data.size(), static_cast<std::size_t>(dst_size) - 1);
    if (n > 0)
        std::memcpy(dst, item->data.data(), n);
    dst[n] = '\0';
    return QRF_OK;
}

int qrfr_get_channel_scale(int handle, int channel, double *scale)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    if (!scale)
        return QRF_ERR_INVALID_ARGUMENT;
    // The label lookup serves as the channel range check, so the scales list must be at least as
    // long as the labels list.
    if (!channel_label(r, channel))
        return QRF_ERR_RANGE;
    *scale = r->header().scales[static_cast<std::size_t>(channel)];
    return QRF_OK;
}

int qrfr_get_channel_label_length(int handle, int channel, int *length)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    if (!length)
        return QRF_ERR_INVALID_ARGUMENT;
    // The length leaves out the terminator, so a buffer needs one byte more. It counts the stored
    // bytes, including those after a zero byte, where qrfr_get_channel_label would stop.
    const std::string *label = channel_label(r, channel);
    if (!label)
        return QRF_ERR_RANGE;
    *length = static_cast<int>(label->size());
    return QRF_OK;
}

int qrfr_get_channel_label(int handle, int channel, char *dst, unsigned dst_size)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    if (!dst || dst_size == 0)
        return QRF_ERR_INVALID_ARGUMENT;
    const std::string *label = channel_label(r, channel);
    if (!label)
        return QRF_ERR_RANGE;
    std::size_t n = 0;
    // Copying ends at the buffer's last byte but one, at the label's end or at a zero byte inside
    // it. The label "Vm" needs a buffer of 3; a buffer of 2 receives "V".
    while (n + 1 < dst_size && n < label->size() && (*label)[n] != '\0') {
        dst[n] = (*label)[n];
        ++n;
    }
    dst[n] = '\0';
    return QRF_OK;
}

int qrfr_read_i(int handle, int channel, uint64_t first_sample, unsigned count, short *out)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    return r->read(channel, first_sample, count, out);
}

namespace {

// Reads raw 16-bit samples into a temporary buffer and multiplies them by the channel's scale. The
// output type follows from the caller's pointer, so the double and float exports share this body.
template <class T> int read_scaled(int handle, int channel, uint64_t first_sample, unsigned count, T *out)
{
    qrf_reader *r = readers.find(handle);
    if (!r)
        return QRF_ERR_INVALID_HANDLE;
    // The range check comes before the buffer is allocated, so an impossible count is refused
    // without asking for memory. It also covers the channel used as an index into the scales
    // below.
    if (const int status = r->check_range(channel, first_sample, count); status != QRF_OK)
        return status;
    // A null output is accepted only for a count of 0, where nothing is stored through it.
    if (count > 0 && !out)
        return QRF_ERR_INVALID_ARGUMENT;
    std::vector<std::int16_t> raw(count, 0);
    const int result = r->read(channel, first_sample, count, raw.data());
    if (result != QRF_OK)
        return result;
    // The product is formed in long double and converted to the output type once: a raw -3 at
    // scale 0.5 gives -1.5.
    const long double scale = r->header().scales[static_cast<std::size_t>(channel)];
    for (unsigned i = 0; i < count; ++i)
        out[i] = static_cast<T>(scale * raw[i]);
    return QRF_OK;
}

} // namespace

int qrfr_read_d(int handle, int channel, uint64_t first_sample, unsigned count, double *out)
{
    return read_scaled(handle, channel, first_sample, count, out);
}

int qrfr_read_f(int handle, int channel, uint64_t first_sample, unsigned count, float *out)
{
    return read_scaled(handle, channel, first_sample, count, out);
}
