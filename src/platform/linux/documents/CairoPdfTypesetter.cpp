// PDF documents made with cairo's PDF surface and Pango's layout.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <vector>

#include "platform/linux/documents/DocumentsModule.h"

namespace velmora::platform::documents {
namespace {

// The system's sans-serif family; fontconfig falls back to the CJK and emoji
// fonts for what it lacks.
constexpr const char* kFamily = "sans-serif";

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

double points(int pangoUnits) { return static_cast<double>(pangoUnits) / PANGO_SCALE; }

PangoFontDescription* fontFor(const PdfFont& font) {
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, kFamily);
    // Absolute: one unit is one PDF point, whatever the resolution.
    pango_font_description_set_absolute_size(description, font.pointSize * PANGO_SCALE);
    pango_font_description_set_weight(description, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    return description;
}

class CairoPdfWriter final : public PdfWriter {
public:
    struct Line {
        PangoLayoutLine* line = nullptr;  // a reference of ours
        double x = 0;
        double top = 0;
        double bottom = 0;
        double baseline = 0;
    };

    CairoPdfWriter() = default;
    ~CairoPdfWriter() override {
        for (Line& line : lines_) pango_layout_line_unref(line.line);
        for (PangoLayout* layout : layouts_) g_object_unref(layout);
        if (cairo_) cairo_destroy(cairo_);
        if (surface_) cairo_surface_destroy(surface_);
    }

    bool start(const PdfText& text, double pageWidth, double pageHeight) {
        surface_ = cairo_pdf_surface_create_for_stream(appendBytes, &bytes_, pageWidth, pageHeight);
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return false;
        cairo_ = cairo_create(surface_);
        if (cairo_status(cairo_) != CAIRO_STATUS_SUCCESS) return false;

        // Paragraph by paragraph, a long one in pieces: the shaper drops
        // glyphs of runs of some hundred thousand characters, and no line
        // depends on text beyond the next line.
        double offset = 0;
        bool first = true;
        std::size_t paragraph = 0;
        while (paragraph <= text.text.size()) {
            const std::size_t paragraphEnd = std::min(text.text.find('\n', paragraph), text.text.size());
            std::size_t at = paragraph;
            do {
                std::size_t end = std::min(paragraphEnd, at + kPieceBytes);
                // Never inside a character.
                while (end < paragraphEnd && (static_cast<unsigned char>(text.text[end]) & 0xC0) == 0x80) --end;
                PangoLayout* layout = layoutOf(text, at, end);
                if (!layout) return false;
                layouts_.push_back(layout);
                std::vector<Line> lines = linesOf(layout);
                std::size_t keep = lines.size();
                std::size_t next = end;
                if (end < paragraphEnd && lines.size() > 2) {
                    // The last two lines may end where the piece was cut:
                    // the next piece lays them out again with what follows.
                    keep = lines.size() - 2;
                    next = at + static_cast<std::size_t>(lines[keep].line->start_index);
                }
                if (keep == 0) return false;
                // Lines keep their own spacing inside a layout; between
                // layouts the same spacing separates them.
                const double shift = first ? -lines[0].top : offset + text.lineSpacing - lines[0].top;
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    if (i >= keep) {
                        pango_layout_line_unref(lines[i].line);
                        continue;
                    }
                    lines[i].top += shift;
                    lines[i].bottom += shift;
                    lines[i].baseline += shift;
                    lines_.push_back(lines[i]);
                }
                offset = lines_.back().bottom;
                first = false;
                at = next;
            } while (at < paragraphEnd);
            paragraph = paragraphEnd + 1;
        }
        return true;
    }

    std::size_t lineCount() const override { return lines_.size(); }
    PdfLine line(std::size_t index) const override {
        if (index >= lines_.size()) return {};
        return {lines_[index].top, lines_[index].bottom};
    }

    bool addPage(std::size_t first, std::size_t end, double left, double top) override {
        if (first > end || end > lines_.size() || finished_) return false;
        const double origin = first < lines_.size() ? lines_[first].top : 0;
        cairo_set_source_rgb(cairo_, 0, 0, 0);
        for (std::size_t i = first; i < end; ++i) {
            cairo_move_to(cairo_, left + lines_[i].x, top + lines_[i].baseline - origin);
            pango_cairo_show_layout_line(cairo_, lines_[i].line);
        }
        cairo_show_page(cairo_);
        return cairo_status(cairo_) == CAIRO_STATUS_SUCCESS;
    }

    std::optional<std::string> finish() override {
        if (finished_) return std::nullopt;
        finished_ = true;
        cairo_surface_finish(surface_);
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return std::nullopt;
        return std::move(bytes_);
    }

private:
    // The text of one layout at most (a piece of a longer paragraph): a
    // word wider than the line is broken by laying out the rest of its
    // piece again for each line, so pieces stay small.
    static constexpr std::size_t kPieceBytes = 1024;

    // A layout of text[from, to) with the document's fonts and geometry.
    PangoLayout* layoutOf(const PdfText& text, std::size_t from, std::size_t to) {
        PangoLayout* layout = pango_cairo_create_layout(cairo_);
        if (!layout) return nullptr;
        // Unhinted metrics: line breaks and positions follow the font's own
        // design, as they print.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        PangoContext* context = pango_layout_get_context(layout);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_context_set_round_glyph_positions(context, FALSE);
        pango_layout_context_changed(layout);

        PangoFontDescription* body = fontFor(text.body);
        pango_layout_set_font_description(layout, body);
        pango_font_description_free(body);
        pango_layout_set_width(layout, static_cast<int>(text.width * PANGO_SCALE));
        // A word wider than the line breaks between its characters.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_spacing(layout, static_cast<int>(text.lineSpacing * PANGO_SCALE));
        const std::size_t emphasisEnd = std::min(text.emphasisBytes, to);
        if (emphasisEnd > from) {
            PangoAttrList* attributes = pango_attr_list_new();
            PangoFontDescription* emphasis = fontFor(text.emphasis);
            PangoAttribute* font = pango_attr_font_desc_new(emphasis);
            pango_font_description_free(emphasis);
            font->start_index = 0;
            font->end_index = static_cast<guint>(emphasisEnd - from);
            pango_attr_list_insert(attributes, font);
            pango_layout_set_attributes(layout, attributes);
            pango_attr_list_unref(attributes);
        }
        pango_layout_set_text(layout, text.text.data() + from, static_cast<int>(to - from));
        return layout;
    }

    // Every line of a layout with its place in the layout (each line holds
    // a reference).
    static std::vector<Line> linesOf(PangoLayout* layout) {
        std::vector<Line> lines;
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iter, nullptr, &logical);
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
            lines.push_back({pango_layout_line_ref(line), points(logical.x), points(logical.y),
                             points(logical.y + logical.height), points(pango_layout_iter_get_baseline(iter))});
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
        return lines;
    }

    std::string bytes_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cairo_ = nullptr;
    std::vector<PangoLayout*> layouts_;  // alive while their lines are drawn
    std::vector<Line> lines_;
    bool finished_ = false;
};

class CairoPdfTypesetter final : public PdfTypesetter {
public:
    std::unique_ptr<PdfWriter> begin(const PdfText& text, double pageWidth, double pageHeight) const override {
        auto writer = std::make_unique<CairoPdfWriter>();
        if (!writer->start(text, pageWidth, pageHeight)) return nullptr;
        return writer;
    }
};

}  // namespace

std::shared_ptr<const PdfTypesetter> makeCairoPdfTypesetter() { return std::make_shared<CairoPdfTypesetter>(); }

}  // namespace velmora::platform::documents
