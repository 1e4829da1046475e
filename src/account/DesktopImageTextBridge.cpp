/*
 * Turns images into JSON page records of recognised text, and page images of a content job into
 * small JPEG data URLs. Chosen files pass through recognizeSelectedImages, recognizeImage and
 * recognizeData in turn; a content image is first checked on the calling thread by
 * contentImageBytes and then goes to recognizeData or preview on the queue. Queued work captures
 * the engine by shared pointer and the bridge weakly, then hops back to the main queue to
 * complete. A page that cannot be read is described inside its own record, while a request refused
 * before recognition starts completes with a failure.
 */
#include "account/DesktopImageTextBridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "platform/FilePanel.h"
#include "platform/SheetState.h"

namespace velmora {

namespace {

using Bridge = DesktopImageTextBridge;

Failure<DesktopBridgeError> failed(std::string code) { return Bridge::imageTextError(std::move(code)); }

// A page record that has failed with `code` (its starting fields otherwise).
Json errorRecord(Json record, const std::string& code) {
    // The record is taken by value and keeps its empty text, so a failed page adds nothing to the
    // joined text in payload.
    record["status"] = "error";
    record["errorCode"] = code;
    return record;
}

// The status starts as "error", so a record reads as recognised or empty only after recognizeData
// has copied the result fields over it.
Json startingRecord(std::int64_t pageIndex, const std::string& filename) {
    return Json{{"pageIndex", pageIndex},  {"filename", filename},     {"status", "error"},
                {"text", ""},              {"lineCount", 0},           {"lowConfidence", false},
                {"confidence", nullptr},   {"warnings", Json::array()}};
}

// The message repeats maximumImages and maximumBytes by hand (8,388,608 bytes is 8 × 1024 × 1024),
// so a change to either constant needs a change to this text in both languages.
const char* const kPickerPrompt = "提取文字 / Extract text";
const char* const kPickerMessage =
    "最多选择 10 张图片，每张不超过 8MB。仅在本机识别，不上传图片。 / Choose up to 10 images, 8MB each. "
    "Recognition stays on this Mac.";

}  // namespace

// The private constructor is out of reach of make_shared, hence the plain new. The bridge has to
// be owned by a shared_ptr, because the requests take weak_from_this to find out later whether it
// still exists.
std::shared_ptr<Bridge> Bridge::make(Engine engine, Picker picker) {
    return std::shared_ptr<Bridge>(new Bridge(std::move(engine), std::move(picker)));
}

Bridge::DesktopImageTextBridge(Engine engine, Picker picker)
    : engine_(std::make_shared<Engine>(std::move(engine))), picker_(std::move(picker)), queue_(dispatch::makeSerial("com.velmora.image-text")) {}

// Both pointers are borrowed and never freed here. choose reads them on later calls, so they must
// stay valid for as long as choices can be made.
void Bridge::setPresentation(platform::PromptPresenter* prompts, platform::FilePanels* panels) {
    prompts_ = prompts;
    panels_ = panels;
}

// A null pointer means that no arguments were given. A JSON null or an empty object is refused,
// since neither is an array.
bool Bridge::acceptsArguments(const Json* args) { return !args || (args->is_array() && args->empty()); }

bool Bridge::validDimensions(long long width, long long height) {
    if (width < 1 || height < 1 || width > maximumDimension || height > maximumDimension) return false;
    // The first line has ruled out a zero height, so the division is defined. Rounding down loses
    // nothing for whole numbers: at height 5,000 the quotient is 8,000, so 8000 × 5000 passes and
    // 8001 × 5000 does not.
    return width <= maximumPixels / height;
}

// Invalid UTF-8 is replaced first so that the later steps work on well-formed text. Trimming comes
// after the cut to 512 UTF-16 units because the cut itself can leave a space at the end. A name
// with nothing left becomes "image".
std::string Bridge::displayFilename(const std::filesystem::path& file) {
    std::string name = unicode::removeControlCharacters(unicode::replacingInvalidUtf8(file.filename().string()));
    std::erase(name, '/');
    std::erase(name, '\\');
    name = unicode::trim(unicode::truncateUtf16(name, 512));
    return name.empty() ? "image" : name;
}

// Pages without text are skipped together with their separator, so the texts "a", "" and "b" give
// "a", a blank line, then "b". The separator's two characters are also counted in
// recognizeSelectedImages; change both together.
Json Bridge::payload(const std::string& status, Json pages, const std::optional<std::string>& errorCode) {
    std::string text;
    for (const Json& page : pages) {
        const auto pageText = json::string(page, "text");
        if (!pageText || pageText->empty()) continue;
        if (!text.empty()) text += "\n\n";
        text += *pageText;
    }
    Json out = {{"engine", engineName}, {"status", status}, {"pages", std::move(pages)}, {"text", std::move(text)}};
    if (errorCode) out["errorCode"] = *errorCode;
    return out;
}

// Blank lines are dropped before anything is measured, so they affect neither the text nor the
// confidence. The confidence is the mean over the kept lines, but one weak line is enough to set
// lowConfidence: 0.9 and 0.6 average 0.75 and still count as low.
Json Bridge::recognizedFields(const std::vector<Line>& lines, std::size_t characterLimit) {
    std::vector<const Line*> kept;
    std::vector<std::string> texts;
    for (const Line& line : lines) {
        std::string text = line.first;
        // NUL characters go before the blank test, so a line made of nothing else is dropped too.
        std::erase(text, '\0');
        if (unicode::trim(text).empty()) continue;
        kept.push_back(&line);
        texts.push_back(std::move(text));
    }
    if (kept.empty()) {
        return Json{{"status", "empty"},        {"text", ""},         {"lineCount", 0},
                    {"lowConfidence", false},   {"confidence", nullptr}, {"warnings", Json::array()}};
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += texts[i];
    }
    // The caller's limit can only tighten the page limit. It may be 0 once the total budget is
    // spent; the text is then cut to nothing and the status becomes "empty", while the confidence
    // and the truncation warning still describe the lines that were found.
    const std::size_t limit = std::min(characterLimit, maximumPageCharacters);
    std::string text = unicode::truncateUtf16(joined, limit);

    bool low = false;
    float sum = 0;
    for (const Line* line : kept) {
        low = low || line->second < 0.65f;
        sum += line->second;
    }
    Json warnings = Json::array();
    if (low) warnings.push_back("low_confidence");
    if (unicode::utf16Length(text) < unicode::utf16Length(joined)) warnings.push_back("text_truncated");
    // Counts the non-empty lines left after the cut, not the lines recognised. "ab" and "cd" cut
    // to three characters leave "ab" and a newline: the first pass counts "ab", the second finds
    // an empty rest, and the result is 1.
    std::size_t lineCount = 0;
    if (!text.empty()) {
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            if (end > start) ++lineCount;
            start = end + 1;
        }
    }
    // kept is not empty here, so the division is defined. Lines that the cut removed still count
    // towards the mean.
    const double confidence = static_cast<double>(sum / static_cast<float>(kept.size()));
    // Braced initialisers are evaluated left to right, so the status reads text before the next
    // entry moves it away. Keep that order.
    return Json{{"status", text.empty() ? "empty" : "recognized"},
                {"text", std::move(text)},
                {"lineCount", lineCount},
                {"lowConfidence", low},
                {"confidence", confidence},
                {"warnings", std::move(warnings)}};
}

// A larger midY comes first, so the vertical axis is taken to grow upwards. Middles are compared
// exactly because a tolerance could make a equal b and b equal c but not a equal c, which breaks
// the ordering stable_sort requires. Lines equal in both values keep the recogniser's order.
void Bridge::sortInReadingOrder(std::vector<platform::RecognizedLine>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const platform::RecognizedLine& a, const platform::RecognizedLine& b) {
        if (a.midY != b.midY) return a.midY > b.midY;
        return a.minX < b.minX;
    });
}

// Every way out returns a complete record, so one bad image never stops the others in a choice.
// The recogniser is looked at only after decoding, so a broken image is reported as invalid even
// when no recogniser is present.
Json Bridge::recognizeData(std::string_view bytes, std::int64_t pageIndex, const std::string& filename,
                           std::size_t characterLimit, Engine& engine) {
    Json record = startingRecord(pageIndex, filename);
    if (bytes.size() > maximumBytes) return errorRecord(std::move(record), "ocr_image_too_large");
    if (!engine.codec) return errorRecord(std::move(record), "ocr_invalid_image");

    // What the file is, from its headers alone: nothing is decoded before
    // its size and pixel count pass.
    const auto facts = engine.codec->inspect(bytes);
    // Exactly one image is required, so a multi-page TIFF is refused rather than read in part.
    // Absent dimensions are refused here because the next check dereferences them.
    if (!facts || facts->type == platform::ImageType::other || facts->imageCount != 1 || !facts->width ||
        !facts->height) {
        return errorRecord(std::move(record), "ocr_invalid_image");
    }
    if (!validDimensions(*facts->width, *facts->height)) return errorRecord(std::move(record), "ocr_pixel_limit");
    auto image = engine.codec->decode(bytes, *facts);
    if (!image) return errorRecord(std::move(record), "ocr_invalid_image");

    if (!engine.recognizer) return errorRecord(std::move(record), "ocr_unavailable");
    const auto supported = engine.recognizer->supportedLanguages();
    // Failing to list the languages is a read failure; a list that lacks one of the two wanted
    // languages means recognition is unavailable.
    if (!supported) return errorRecord(std::move(record), "ocr_read_failed");
    std::vector<std::string> languages;
    for (const char* wanted : {"zh-Hans", "en-US"}) {
        // The order of the wanted list, not that of the supported one, decides the order passed to
        // the recogniser.
        if (std::find(supported->begin(), supported->end(), wanted) != supported->end()) languages.push_back(wanted);
    }
    if (languages.size() != 2) return errorRecord(std::move(record), "ocr_unavailable");

    auto recognized = engine.recognizer->recognize(*image, languages);
    // The decoded image may hold up to 40,000,000 pixels, so it is released before the text is put
    // together.
    image.reset();
    if (!recognized) return errorRecord(std::move(record), "ocr_recognition_failed");
    sortInReadingOrder(*recognized);
    std::vector<Line> lines;
    lines.reserve(recognized->size());
    for (platform::RecognizedLine& line : *recognized) lines.emplace_back(std::move(line.text), line.confidence);
    Json fields = recognizedFields(lines, characterLimit);
    // These fields replace all the starting ones except pageIndex and filename, including the
    // initial "error" status.
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
    return record;
}

Json Bridge::recognizeImage(const std::filesystem::path& file, std::int64_t pageIndex, std::size_t characterLimit,
                            Engine& engine) {
    const std::string filename = displayFilename(file);
    Json record = startingRecord(pageIndex, filename);
    // An absolute path keeps the result independent of the process's working directory.
    if (file.empty() || !file.is_absolute()) return errorRecord(std::move(record), "ocr_read_failed");
    // Non-blocking, and judged on the open descriptor: a FIFO or device put
    // in the file's place is refused, never waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errorRecord(std::move(record), "ocr_read_failed");
    struct stat info {};
    // A failure is noted rather than returned at once, so that every branch reaches the single
    // close below.
    std::optional<std::string> failure;
    std::string bytes;
    if (::fstat(fd, &info) != 0) {
        failure = "ocr_read_failed";
    } else if (!S_ISREG(info.st_mode)) {
        failure = "ocr_invalid_image";
    } else if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maximumBytes) {
        failure = "ocr_image_too_large";
    } else {
        int systemError = 0;
        auto read = files::readBoundedFrom(fd, maximumBytes, static_cast<std::size_t>(info.st_size), &systemError);
        if (read) {
            bytes = std::move(*read);
        } else {
            // A check (the file grew past the limit) or the system's error.
            failure = systemError == 0 ? "ocr_image_too_large" : "ocr_read_failed";
        }
    }
    ::close(fd);
    if (failure) return errorRecord(std::move(record), *failure);
    return recognizeData(bytes, pageIndex, filename, characterLimit, engine);
}

// Files are read one after another because each page's limit depends on how much text the earlier
// pages used. An empty list gives the status "empty" with no pages.
Json Bridge::recognizeSelectedImages(const std::vector<std::filesystem::path>& files, Engine& engine) {
    if (files.size() > maximumImages) return payload("error", Json::array(), "ocr_too_many_images");
    // Counts UTF-16 units, including the separators payload will insert between pages that have
    // text.
    std::size_t given = 0;
    std::size_t pagesWithText = 0;
    Json pages = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t separator = pagesWithText > 0 ? 2 : 0;
        const std::size_t spent = given + separator;
        // Nine full pages use 900,000 characters and eight separators, 900,016 in all. With the
        // next separator 900,018 are spent, so a tenth page gets 99,982 instead of 100,000. The
        // comparison before the subtraction keeps the unsigned value from wrapping round.
        const std::size_t limit =
            std::min(maximumPageCharacters, spent >= maximumTotalCharacters ? 0 : maximumTotalCharacters - spent);
        Json page = recognizeImage(files[i], static_cast<std::int64_t>(i + 1), limit, engine);
        const std::string text = json::string(page, "text").value_or("");
        if (!text.empty()) {
            given += separator + unicode::utf16Length(text);
            ++pagesWithText;
        }
        pages.push_back(std::move(page));
    }
    bool allRecognized = true;
    bool someError = false;
    for (const Json& page : pages) {
        const auto status = json::string(page, "status");
        allRecognized = allRecognized && status == "recognized";
        someError = someError || status == "error";
    }
    std::string status;
    // "success" needs text on every page: one recognised page beside an empty or failed one gives
    // "partial". With no text at all, a single failed page is enough for "error".
    if (pagesWithText > 0) {
        status = allRecognized ? "success" : "partial";
    } else {
        status = someError ? "error" : "empty";
    }
    return payload(status, std::move(pages), std::nullopt);
}

void Bridge::presentPanel(platform::FilePanels* panels,
                          std::function<void(std::optional<std::vector<std::filesystem::path>>)> completion) {
    // Without panels the answer is the same as a cancelled picker, so choose reports "cancelled".
    if (!panels) return completion(std::nullopt);
    platform::OpenPanelOptions options;
    options.canChooseFiles = true;
    options.canChooseDirectories = false;
    options.allowsMultipleSelection = true;
    options.canCreateDirectories = false;
    options.acceptLabel = kPickerPrompt;
    options.message = kPickerMessage;
    // The patterns only narrow what the panel offers. recognizeData judges a file by its content
    // and never looks at the extension.
    options.filters = {{"Images",
                        {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.webp", "*.WEBP", "*.heic", "*.HEIC",
                         "*.heif", "*.HEIF", "*.tif", "*.TIF", "*.tiff", "*.TIFF", "*.bmp", "*.BMP"}}};
    panels->runOpenPanel(options, std::move(completion));
}

void Bridge::choose(const std::shared_ptr<platform::Window>& window, Completion completion) {
    dispatch::requireMainThread("DesktopImageTextBridge::choose");
    if (!window) return completion(failed("ocr_window_unavailable"));
    if (busy_ || platform::isSheetShown(prompts_, panels_)) return completion(failed("ocr_busy"));
    // Set before the picker opens, so a second request is refused while the user is still
    // choosing. Each path that completes has to clear it again.
    busy_ = true;
    std::weak_ptr<Bridge> weak = weak_from_this();
    // This callback changes busy_ without a lock, so a picker must call it on the main thread.
    auto chosen = [weak, completion](std::optional<std::vector<std::filesystem::path>> files) {
        auto self = weak.lock();
        if (!self) return;
        if (!files || files->empty()) {
            self->busy_ = false;
            return completion(payload("cancelled", Json::array(), std::nullopt));
        }
        // Refused here, too many files complete as a failure; the same check in
        // recognizeSelectedImages returns an error payload to callers that use it directly.
        if (files->size() > maximumImages) {
            self->busy_ = false;
            return completion(failed("ocr_too_many_images"));
        }
        self->queue_->async([weak, engine = self->engine_, files = std::move(*files), completion] {
            Json result = recognizeSelectedImages(files, *engine);
            dispatch::main().async([weak, result = std::move(result), completion]() mutable {
                // The flag is cleared before the completion runs, so the completion may start
                // another request. The completion is called even if the bridge has gone by then.
                if (auto strong = weak.lock()) strong->busy_ = false;
                completion(std::move(result));
            });
        });
    };
    if (picker_) return picker_(window, std::move(chosen));
    presentPanel(panels_, std::move(chosen));
}

std::optional<std::string> Bridge::contentImageBytes(const Json& image, const std::string& jobId,
                                                     std::int64_t pageIndex) {
    // A missing field also compares unequal, so it is refused just like a wrong one.
    if (json::string(image, "jobId") != jobId) return std::nullopt;
    if (json::integer(image, "pageIndex") != pageIndex) return std::nullopt;
    const auto contentType = json::string(image, "contentType");
    if (!contentType || (*contentType != "image/png" && *contentType != "image/jpeg" && *contentType != "image/webp")) {
        return std::nullopt;
    }
    const Json* dataUrl = json::member(image, "dataUrl");
    if (!dataUrl || !dataUrl->is_string()) return std::nullopt;
    const std::string& url = dataUrl->get_ref<const std::string&>();
    const std::string prefix = "data:" + *contentType + ";base64,";
    // The length is bounded before decoding. An image of 8,388,608 bytes takes 11,184,812 base64
    // characters and fits, but a URL of the full 12,582,912 could decode to about 9.4 million
    // bytes, hence the second check on the decoded size.
    if (!url.starts_with(prefix) || url.size() > maximumDataUrlBytes) return std::nullopt;
    auto bytes = crypto::base64Decode(std::string_view(url).substr(prefix.size()));
    if (!bytes || bytes->size() > maximumBytes) return std::nullopt;
    return bytes;
}

void Bridge::recognizeContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                                   Completion completion) {
    dispatch::requireMainThread("DesktopImageTextBridge::recognizeContentImage");
    if (busy_) return completion(failed("ocr_busy"));
    auto bytes = contentImageBytes(image, jobId, pageIndex);
    if (!bytes) return completion(failed("ocr_invalid_image"));
    // Set only after the image has passed its checks, so a refused one leaves the bridge free.
    busy_ = true;
    std::weak_ptr<Bridge> weak = weak_from_this();
    queue_->async([weak, engine = engine_, bytes = std::move(*bytes), pageIndex, completion] {
        Json page = recognizeData(bytes, pageIndex, "Image " + std::to_string(pageIndex), maximumPageCharacters,
                                  *engine);
        const std::string pageStatus = json::string(page, "status").value_or("error");
        // With a single page there is no "partial": "recognized" becomes "success", while "empty"
        // and "error" pass through unchanged.
        const std::string status = pageStatus == "recognized" ? "success" : pageStatus;
        Json result = payload(status, Json::array({std::move(page)}), std::nullopt);
        dispatch::main().async([weak, result = std::move(result), completion]() mutable {
            if (auto strong = weak.lock()) strong->busy_ = false;
            completion(std::move(result));
        });
    });
}

Bridge::Outcome Bridge::preview(std::string_view bytes, const std::string& jobId, std::int64_t pageIndex,
                                const platform::ImageCodec& codec) {
    const auto facts = codec.inspect(bytes);
    // The same header checks as in recognizeData, made before decoding, but they share one error
    // code here.
    if (!facts || facts->type == platform::ImageType::other || facts->imageCount != 1 || !facts->width ||
        !facts->height || !validDimensions(*facts->width, *facts->height)) {
        return failed("ocr_invalid_image");
    }
    auto full = codec.decode(bytes, *facts);
    if (!full) return failed("ocr_invalid_image");
    auto thumbnail = codec.scaledToFit(*full, previewSide);
    full.reset();
    if (!thumbnail) return failed("ocr_invalid_image");
    // Tries the best quality first and keeps the first result within maximumPreviewBytes. If 0.75
    // gives 200,000 bytes and 0.5 gives 150,000, the second is returned. A failed encoding also
    // moves on to the next quality.
    for (double quality : {0.75, 0.5, 0.3}) {
        auto jpeg = codec.jpeg(*thumbnail, quality);
        if (!jpeg || jpeg->size() > maximumPreviewBytes) continue;
        return Json{{"jobId", jobId},
                    {"pageIndex", pageIndex},
                    {"width", thumbnail->width()},
                    {"height", thumbnail->height()},
                    {"dataUrl", "data:image/jpeg;base64," + crypto::base64Encode(*jpeg)}};
    }
    return failed("ocr_image_too_large");
}

// Ignores busy_, so a preview is accepted during recognition, but it shares the serial queue and
// waits there for the running work to end.
void Bridge::previewContentImage(const Json& image, const std::string& jobId, std::int64_t pageIndex,
                                 Completion completion) {
    auto bytes = contentImageBytes(image, jobId, pageIndex);
    if (!bytes) return completion(failed("ocr_invalid_image"));
    queue_->async([engine = engine_, bytes = std::move(*bytes), jobId, pageIndex, completion] {
        Outcome result =
            engine->codec ? preview(bytes, jobId, pageIndex, *engine->codec) : Outcome(failed("ocr_invalid_image"));
        dispatch::main().async([result = std::move(result), completion]() mutable { completion(std::move(result)); });
    });
}

}  // namespace velmora
