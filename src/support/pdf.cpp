#include "support/pdf.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace ravlo {

namespace {

namespace fs = std::filesystem;

// Holds one MuPDF context for one operation on one thread. MuPDF reports errors by
// longjmp; `run` keeps that inside a fz_try block whose body only calls MuPDF, and turns
// a caught error into a PdfError after the block is left.
class Context {
public:
    explicit Context(std::size_t store_bytes = FZ_STORE_DEFAULT)
        : ctx_(fz_new_context(nullptr, nullptr, store_bytes)) {
        if (ctx_ == nullptr) throw PdfError("The PDF engine could not be started.");
        fz_set_warning_callback(ctx_, &Context::ignore, nullptr);
        fz_set_error_callback(ctx_, &Context::ignore, nullptr);
    }
    ~Context() { fz_drop_context(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    fz_context* get() const { return ctx_; }

    // Runs body (MuPDF calls only, nothing that throws a C++ exception) and throws
    // PdfError with `what` and MuPDF's message when MuPDF fails.
    template <class Body>
    [[gnu::noinline]] void run(std::string_view what, Body&& body) {
        char message[512];
        message[0] = '\0';
        volatile bool failed = false;  // read after a longjmp
        fz_try(ctx_) { body(); }
        fz_catch(ctx_) {
            failed = true;
            std::snprintf(message, sizeof message, "%s", fz_caught_message(ctx_));
        }
        if (failed) throw PdfError(fmt::format("{}: {}", what, message[0] ? message : "unknown error"));
    }

private:
    static void ignore(void*, const char*) {}
    fz_context* ctx_;
};

// Owner of one MuPDF object; dropping never raises an error.
template <class T, void (*Drop)(fz_context*, T*)>
struct Held {
    explicit Held(fz_context* c) : ctx(c) {}
    ~Held() {
        if (ptr != nullptr) Drop(ctx, ptr);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    fz_context* ctx;
    T* ptr = nullptr;
};

using HeldPdf = Held<pdf_document, pdf_drop_document>;
using HeldPixmap = Held<fz_pixmap, fz_drop_pixmap>;
using HeldBuffer = Held<fz_buffer, fz_drop_buffer>;
using HeldOutput = Held<fz_output, fz_drop_output>;
using HeldGraftMap = Held<pdf_graft_map, pdf_drop_graft_map>;
using HeldPage = Held<fz_page, fz_drop_page>;
using HeldStream = Held<fz_stream, fz_drop_stream>;

std::string buffer_text(fz_context* ctx, fz_buffer* buffer) {
    unsigned char* data = nullptr;
    std::size_t size = fz_buffer_storage(ctx, buffer, &data);
    return std::string(reinterpret_cast<const char*>(data), size);
}

void check_not_encrypted(Context& c, pdf_document* doc, std::string_view name) {
    int needs = 0;
    c.run(fmt::format("Cannot read the PDF {}", name), [&] { needs = pdf_needs_password(c.get(), doc); });
    if (needs)
        throw PdfError(name.empty() ? std::string("The PDF is password-protected and cannot be read.")
                                    : fmt::format("The PDF {} is password-protected and cannot be read.", name));
}

// An open source document with its page count.
struct Source {
    explicit Source(Context& c) : doc(c.get()) {}
    HeldPdf doc;
    int page_count = 0;
    std::string name;
};

// MuPDF repairs a damaged file as far as it can; a page tree that still names pages whose
// objects are gone (a truncated file, for one) would give blank pages. Such a file is
// refused rather than cut into incomplete documents.
void check_repaired_pages(Context& c, pdf_document* doc, int page_count, std::string_view name) {
    int repaired = 0;
    int broken_page = 0;
    c.run(name.empty() ? std::string("Cannot read the PDF") : fmt::format("Cannot read the PDF {}", name), [&] {
        repaired = pdf_was_repaired(c.get(), doc);
        for (int i = 0; repaired && broken_page == 0 && i < page_count; ++i) {
            pdf_obj* page = pdf_lookup_page_obj(c.get(), doc, i);
            if (!pdf_is_dict(c.get(), page)) {
                broken_page = i + 1;
                break;
            }
            pdf_obj* contents = pdf_dict_get(c.get(), page, PDF_NAME(Contents));
            if (pdf_is_indirect(c.get(), contents) && pdf_is_null(c.get(), contents)) broken_page = i + 1;
        }
    });
    if (broken_page != 0)
        throw PdfError(name.empty() ? fmt::format("The PDF is damaged: page {} cannot be read.", broken_page)
                                    : fmt::format("The PDF {} is damaged: page {} cannot be read.", name, broken_page));
}

void open_source(Context& c, const fs::path& path, Source& source) {
    source.name = path.string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw PdfError(fmt::format("Cannot read the PDF {}: no such file", source.name));
    if (fs::file_size(path, ec) == 0 && !ec)
        throw PdfError(fmt::format("Cannot read the PDF {}: the file is empty", source.name));
    const std::string file = path.string();
    c.run(fmt::format("Cannot read the PDF {}", source.name),
          [&] { source.doc.ptr = pdf_open_document(c.get(), file.c_str()); });
    check_not_encrypted(c, source.doc.ptr, source.name);
    c.run(fmt::format("Cannot read the pages of the PDF {}", source.name),
          [&] { source.page_count = pdf_count_pages(c.get(), source.doc.ptr); });
    check_repaired_pages(c, source.doc.ptr, source.page_count, source.name);
}

void check_page(const Source& source, int page) {
    if (page < 1 || page > source.page_count)
        throw PdfError(fmt::format("Page {} is outside the PDF {} ({} pages).", page, source.name,
                                   source.page_count));
}

// Options that make the same document give the same bytes: no incremental part, no
// pretty printing, objects renumbered and deduplicated, streams deflated. The writer
// adds no /ID and no dates to a document made by pdf_create_document.
pdf_write_options deterministic_write_options() {
    pdf_write_options options = pdf_default_write_options;
    options.do_garbage = 4;
    options.do_compress = 1;
    options.do_compress_images = 1;
    options.do_compress_fonts = 1;
    options.do_incremental = 0;
    options.do_pretty = 0;
    options.do_ascii = 0;
    options.do_linear = 0;
    options.do_encrypt = PDF_ENCRYPT_NONE;
    return options;
}

// Output of the PDF writer straight into a string, so the saved document is neither grown
// in a MuPDF buffer nor copied out of it. A failed append becomes a MuPDF error, raised
// after the C++ handler is left.
struct StringSink {
    std::string bytes;

    static void write(fz_context* ctx, void* state, const void* data, std::size_t size) {
        bool failed = false;
        try {
            static_cast<StringSink*>(state)->bytes.append(static_cast<const char*>(data), size);
        } catch (...) {
            failed = true;
        }
        if (failed) fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
    }
    static std::int64_t tell(fz_context*, void* state) {
        return static_cast<std::int64_t>(static_cast<StringSink*>(state)->bytes.size());
    }
};

// `expected_size` (a guess of the saved size) is reserved up front.
std::string save_to_bytes(Context& c, pdf_document* doc, std::string_view what, std::uintmax_t expected_size) {
    StringSink sink;
    sink.bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(expected_size, 1u << 30)) + 64 * 1024);
    HeldOutput output(c.get());
    const pdf_write_options options = deterministic_write_options();
    c.run(what, [&] {
        output.ptr = fz_new_output(c.get(), 64 * 1024, &sink, &StringSink::write, nullptr, nullptr);
        output.ptr->tell = &StringSink::tell;
        pdf_write_document(c.get(), doc, output.ptr, &options);
        fz_close_output(c.get(), output.ptr);
    });
    if (sink.bytes.capacity() - sink.bytes.size() > sink.bytes.size() / 4 + (1u << 20)) sink.bytes.shrink_to_fit();
    return std::move(sink.bytes);
}

// The share of a source file that `pages` of its pages are likely to take when saved alone.
std::uintmax_t expected_share(const fs::path& path, std::size_t pages, int page_count) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || page_count <= 0) return 0;
    const auto count = static_cast<std::uintmax_t>(page_count);
    return size / count * std::min<std::uintmax_t>(pages, count);
}

// The resource categories whose entries page content names: an entry that no content
// of the page names is left out of the page's copy.
pdf_obj* const NAMED_RESOURCE_CATEGORIES[] = {PDF_NAME(XObject), PDF_NAME(Font),    PDF_NAME(ExtGState),
                                              PDF_NAME(ColorSpace), PDF_NAME(Pattern), PDF_NAME(Shading),
                                              PDF_NAME(Properties)};

bool is_named_category(fz_context* ctx, pdf_obj* key) {
    for (pdf_obj* category : NAMED_RESOURCE_CATEGORIES)
        if (pdf_name_eq(ctx, key, category)) return true;
    return false;
}

// Adds to `names` (a dictionary used as a set) every name that the content stream (or
// array of streams) mentions, found with MuPDF's own tokenizer, operands and inline
// dictionaries alike; that can only keep more than the page uses, never less. Returns 0
// when the names cannot be known for certain: inline image data (whose bytes the
// tokenizer cannot skip reliably), a syntax error, or a stream that cannot be read. MuPDF
// calls only.
int collect_content_names(fz_context* ctx, pdf_document* doc, pdf_obj* contents, pdf_obj* names) {
    fz_stream* stream = nullptr;
    pdf_lexbuf lexbuf;
    int sure = 1;
    int buffer_ready = 0;
    fz_var(stream);
    fz_var(sure);
    fz_var(buffer_ready);
    fz_try(ctx) {
        pdf_lexbuf_init(ctx, &lexbuf, PDF_LEXBUF_SMALL);
        buffer_ready = 1;
        stream = pdf_open_contents_stream(ctx, doc, contents);
        for (;;) {
            const pdf_token token = pdf_lex(ctx, stream, &lexbuf);
            if (token == PDF_TOK_EOF) break;
            if (token == PDF_TOK_ERROR) {
                sure = 0;
                break;
            }
            if (token == PDF_TOK_NAME) {
                pdf_dict_puts(ctx, names, lexbuf.scratch, PDF_TRUE);
            } else if (token == PDF_TOK_KEYWORD && std::strcmp(lexbuf.scratch, "BI") == 0) {
                sure = 0;
                break;
            }
        }
    }
    fz_always(ctx) {
        fz_drop_stream(ctx, stream);
        if (buffer_ready) pdf_lexbuf_fin(ctx, &lexbuf);
    }
    fz_catch(ctx) { sure = 0; }
    return sure;
}

// True for the streams that hold content (a form XObject, a tiling pattern), not data
// such as an image.
int draws_with_content(fz_context* ctx, pdf_obj* category, pdf_obj* item) {
    if (pdf_name_eq(ctx, category, PDF_NAME(XObject)))
        return pdf_name_eq(ctx, pdf_dict_get(ctx, item, PDF_NAME(Subtype)), PDF_NAME(Form));
    return pdf_to_int(ctx, pdf_dict_get(ctx, item, PDF_NAME(PatternType))) == 1;
}

// A form XObject or tiling pattern without resources of its own, and a Type 3 font
// without them, draw with the page's resources: the names their streams mention count
// as the page's. Returns 0 when some of them cannot be known for certain.
int collect_inherited_names(fz_context* ctx, pdf_document* doc, pdf_obj* resources, pdf_obj* names,
                            pdf_obj* visited) {
    static const struct {
        pdf_obj* category;
        int type3;
    } inheriting[] = {{PDF_NAME(XObject), 0}, {PDF_NAME(Pattern), 0}, {PDF_NAME(Font), 1}};
    int changed = 1;
    while (changed) {
        changed = 0;
        for (const auto& kind : inheriting) {
            pdf_obj* entries = pdf_dict_get(ctx, resources, kind.category);
            const int count = pdf_is_dict(ctx, entries) ? pdf_dict_len(ctx, entries) : 0;
            for (int i = 0; i < count; ++i) {
                pdf_obj* key = pdf_dict_get_key(ctx, entries, i);
                if (!pdf_dict_gets(ctx, names, pdf_to_name(ctx, key))) continue;
                pdf_obj* item = pdf_dict_get_val(ctx, entries, i);
                if (!pdf_is_dict(ctx, item) || pdf_dict_get(ctx, item, PDF_NAME(Resources)) != nullptr) continue;
                // Each object is read once; a direct one has no number and is read every round,
                // which adds nothing new after the first.
                const int number = pdf_to_num(ctx, item);
                char mark[32];
                std::snprintf(mark, sizeof mark, "%d", number);
                if (number > 0 && pdf_dict_gets(ctx, visited, mark)) continue;
                if (number > 0) pdf_dict_puts(ctx, visited, mark, PDF_TRUE);
                const int before = pdf_dict_len(ctx, names);
                if (kind.type3) {
                    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, item, PDF_NAME(Subtype)), PDF_NAME(Type3))) continue;
                    pdf_obj* procs = pdf_dict_get(ctx, item, PDF_NAME(CharProcs));
                    const int glyphs = pdf_is_dict(ctx, procs) ? pdf_dict_len(ctx, procs) : 0;
                    for (int g = 0; g < glyphs; ++g)
                        if (!collect_content_names(ctx, doc, pdf_dict_get_val(ctx, procs, g), names)) return 0;
                } else if (pdf_is_stream(ctx, item) && draws_with_content(ctx, kind.category, item)) {
                    if (!collect_content_names(ctx, doc, item, names)) return 0;
                }
                if (pdf_dict_len(ctx, names) != before) changed = 1;
            }
        }
    }
    return 1;
}

// The copy in dst of a page's resources, keeping of each named category only the entries
// that the page's content names. When those names cannot be known for certain the whole
// dictionary is copied, as a plain graft does. MuPDF calls only.
pdf_obj* graft_used_resources(fz_context* ctx, pdf_graft_map* map, pdf_document* dst, pdf_document* src,
                              pdf_obj* page, pdf_obj* resources) {
    if (!pdf_is_dict(ctx, resources)) return pdf_graft_mapped_object(ctx, map, resources);
    pdf_obj* names = nullptr;
    pdf_obj* visited = nullptr;
    pdf_obj* copy = nullptr;
    pdf_obj* result = nullptr;
    fz_var(names);
    fz_var(visited);
    fz_var(copy);
    fz_var(result);
    fz_try(ctx) {
        names = pdf_new_dict(ctx, src, 16);
        visited = pdf_new_dict(ctx, src, 4);
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        const int sure = contents == nullptr || (collect_content_names(ctx, src, contents, names) &&
                                                 collect_inherited_names(ctx, src, resources, names, visited));
        if (!sure) {
            result = pdf_graft_mapped_object(ctx, map, resources);
        } else {
            copy = pdf_new_dict(ctx, dst, pdf_dict_len(ctx, resources));
            const int count = pdf_dict_len(ctx, resources);
            for (int i = 0; i < count; ++i) {
                pdf_obj* key = pdf_dict_get_key(ctx, resources, i);
                pdf_obj* value = pdf_dict_get_val(ctx, resources, i);
                if (!is_named_category(ctx, key) || !pdf_is_dict(ctx, value)) {
                    pdf_dict_put_drop(ctx, copy, key, pdf_graft_mapped_object(ctx, map, value));
                    continue;
                }
                pdf_obj* kept = pdf_dict_put_dict(ctx, copy, key, 4);
                const int entries = pdf_dict_len(ctx, value);
                for (int j = 0; j < entries; ++j) {
                    pdf_obj* name = pdf_dict_get_key(ctx, value, j);
                    if (!pdf_dict_gets(ctx, names, pdf_to_name(ctx, name))) continue;
                    pdf_dict_put_drop(ctx, kept, name,
                                      pdf_graft_mapped_object(ctx, map, pdf_dict_get_val(ctx, value, j)));
                }
            }
            result = copy;
            copy = nullptr;
        }
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, copy);
        pdf_drop_obj(ctx, visited);
        pdf_drop_obj(ctx, names);
    }
    fz_catch(ctx) {
        pdf_drop_obj(ctx, result);
        fz_rethrow(ctx);
    }
    return result;
}

// Copies page `index` (from 0) of src to the end of dst with its own attributes, the
// inherited ones included, and only the resources it uses (above). Annotations are not
// copied, as MuPDF's own page graft does not copy them. MuPDF calls only.
void graft_page(fz_context* ctx, pdf_graft_map* map, pdf_document* dst, pdf_document* src, int index) {
    static pdf_obj* const copied_keys[] = {PDF_NAME(Contents), PDF_NAME(MediaBox), PDF_NAME(CropBox),
                                           PDF_NAME(BleedBox), PDF_NAME(TrimBox),  PDF_NAME(ArtBox),
                                           PDF_NAME(Rotate),   PDF_NAME(UserUnit)};
    pdf_obj* page = pdf_lookup_page_obj(ctx, src, index);
    pdf_flatten_inheritable_page_items(ctx, page);
    pdf_obj* copy = pdf_new_dict(ctx, dst, 8);
    pdf_obj* ref = nullptr;
    fz_var(ref);
    fz_try(ctx) {
        pdf_dict_put(ctx, copy, PDF_NAME(Type), PDF_NAME(Page));
        for (pdf_obj* key : copied_keys) {
            pdf_obj* value = pdf_dict_get(ctx, page, key);
            if (value != nullptr) pdf_dict_put_drop(ctx, copy, key, pdf_graft_mapped_object(ctx, map, value));
        }
        pdf_obj* resources = pdf_dict_get(ctx, page, PDF_NAME(Resources));
        if (resources != nullptr)
            pdf_dict_put_drop(ctx, copy, PDF_NAME(Resources),
                              graft_used_resources(ctx, map, dst, src, page, resources));
        ref = pdf_add_object(ctx, dst, copy);
        pdf_insert_page(ctx, dst, -1, ref);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, ref);
        pdf_drop_obj(ctx, copy);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
}

// Appends every listed page of source to dst. Pages share one graft map, so the resources
// they share are copied once. A page listed again goes through a further map: one map
// would hand back the same page object, and a page tree naming one object twice is
// refused by some readers.
void graft_pages(Context& c, pdf_document* dst, Source& source, const std::vector<int>& pages,
                 std::string_view what) {
    std::vector<int> occurrence(pages.size());
    std::vector<int> seen(static_cast<std::size_t>(source.page_count) + 1, 0);
    int map_count = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        occurrence[i] = seen[static_cast<std::size_t>(pages[i])]++;
        map_count = std::max(map_count, occurrence[i] + 1);
    }
    std::vector<std::unique_ptr<HeldGraftMap>> maps;
    for (int i = 0; i < map_count; ++i) maps.push_back(std::make_unique<HeldGraftMap>(c.get()));
    c.run(what, [&] {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            HeldGraftMap& map = *maps[static_cast<std::size_t>(occurrence[i])];
            if (map.ptr == nullptr) map.ptr = pdf_new_graft_map(c.get(), dst);
            graft_page(c.get(), map.ptr, dst, source.doc.ptr, pages[i] - 1);
        }
    });
}

std::vector<int> all_pages(int count) {
    std::vector<int> pages(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) pages[static_cast<std::size_t>(i)] = i + 1;
    return pages;
}

void check_zoom(double zoom) {
    if (!std::isfinite(zoom) || zoom <= 0.0 || zoom > 64.0)
        throw PdfError(fmt::format("Cannot render at zoom {}.", zoom));
}

void check_quality(int quality) {
    if (quality < 1 || quality > 100) throw PdfError("JPEG quality must be between 1 and 100.");
}

enum class ImageKind { png, jpeg };

// Store (cache of decoded images, fonts and the like) of each rendering thread. With
// MuPDF's default of 256 MiB a thread keeps every page image it has decoded, although a
// scan uses each image on one page only, so memory grew with the number of pages; 8 MiB
// still holds the fonts and images that pages share.
constexpr std::size_t RENDER_STORE_BYTES = 8u << 20;

// Threads when the caller leaves the choice to us: beyond eight the gain is small and each
// thread holds a page pixmap and its own store.
constexpr unsigned DEFAULT_RENDER_THREADS = 8;

std::string encode_jpeg(fz_context* ctx, fz_pixmap* pixmap, int quality, std::string_view what) {
    const int width = fz_pixmap_width(ctx, pixmap);
    const int height = fz_pixmap_height(ctx, pixmap);
    const int stride = fz_pixmap_stride(ctx, pixmap);
    if (fz_pixmap_components(ctx, pixmap) != 3 || fz_pixmap_alpha(ctx, pixmap) != 0)
        throw PdfError(fmt::format("{}: unexpected pixel layout", what));
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) throw PdfError(fmt::format("{}: the JPEG encoder could not be started", what));
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    const int rc = tjCompress2(handle, fz_pixmap_samples(ctx, pixmap), width, stride, height, TJPF_RGB, &jpeg,
                               &jpeg_size, TJSAMP_420, quality, 0);
    std::string error = rc != 0 ? std::string(tjGetErrorStr2(handle)) : std::string();
    std::string bytes;
    if (rc == 0) bytes.assign(reinterpret_cast<const char*>(jpeg), jpeg_size);
    tjFree(jpeg);
    tjDestroy(handle);
    if (rc != 0) throw PdfError(fmt::format("{}: {}", what, error));
    return bytes;
}

std::string render_page(Context& c, Source& source, int page, double zoom, ImageKind kind, int quality) {
    check_page(source, page);
    const std::string what = fmt::format("Cannot render page {} of the PDF {}", page, source.name);
    HeldPixmap pixmap(c.get());
    c.run(what, [&] {
        pixmap.ptr = fz_new_pixmap_from_page_number(c.get(), &source.doc.ptr->super, page - 1,
                                                    fz_scale(static_cast<float>(zoom), static_cast<float>(zoom)),
                                                    fz_device_rgb(c.get()), 0);
    });
    if (kind == ImageKind::jpeg) return encode_jpeg(c.get(), pixmap.ptr, quality, what);
    HeldBuffer png(c.get());
    c.run(what, [&] { png.ptr = fz_new_buffer_from_pixmap_as_png(c.get(), pixmap.ptr, fz_default_color_params); });
    return buffer_text(c.get(), png.ptr);
}

std::vector<std::string> render_pages(const fs::path& path, const std::vector<int>& pages, double zoom,
                                      ImageKind kind, int quality, int threads) {
    check_zoom(zoom);
    if (kind == ImageKind::jpeg) check_quality(quality);
    {
        // Every page number is checked before any work starts.
        Context c;
        Source source(c);
        open_source(c, path, source);
        for (int page : pages) check_page(source, page);
    }
    std::vector<std::string> results(pages.size());
    if (pages.empty()) return results;

    unsigned wanted = threads > 0 ? static_cast<unsigned>(threads)
                                  : std::clamp(std::thread::hardware_concurrency(), 1u, DEFAULT_RENDER_THREADS);
    wanted = std::min<unsigned>({wanted, static_cast<unsigned>(pages.size()), 16u});

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr first_error;
    auto worker = [&] {
        try {
            Context c(RENDER_STORE_BYTES);  // one context per thread, never shared
            Source source(c);
            open_source(c, path, source);
            for (;;) {
                if (stop.load()) return;
                const std::size_t index = next.fetch_add(1);
                if (index >= pages.size()) return;
                results[index] = render_page(c, source, pages[index], zoom, kind, quality);
            }
        } catch (...) {
            stop.store(true);
            std::lock_guard lock(error_mutex);
            if (!first_error) first_error = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(wanted > 1 ? wanted - 1 : 0);
    try {
        for (unsigned i = 1; i < wanted; ++i) pool.emplace_back(worker);
    } catch (...) {
        stop.store(true);
        for (auto& t : pool) t.join();
        throw;
    }
    worker();
    for (auto& t : pool) t.join();
    if (first_error) std::rethrow_exception(first_error);
    return results;
}

}  // namespace

int pdf_page_count(const fs::path& path) {
    Context c;
    Source source(c);
    open_source(c, path, source);
    return source.page_count;
}

int pdf_page_count_bytes(const std::string& bytes) {
    Context c;
    HeldStream stream(c.get());
    HeldPdf doc(c.get());
    const std::string what = "Cannot read the PDF";
    if (bytes.empty()) throw PdfError("Cannot read the PDF: it is empty");
    c.run(what, [&] {
        stream.ptr = fz_open_memory(c.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        doc.ptr = pdf_open_document_with_stream(c.get(), stream.ptr);
    });
    check_not_encrypted(c, doc.ptr, "");
    int count = 0;
    c.run(what, [&] { count = pdf_count_pages(c.get(), doc.ptr); });
    check_repaired_pages(c, doc.ptr, count, "");
    return count;
}

std::string pdf_extract_pages(const fs::path& source_path, const std::vector<int>& pages) {
    Context c;
    Source source(c);
    open_source(c, source_path, source);
    if (pages.empty()) throw PdfError(fmt::format("No pages were chosen from the PDF {}.", source.name));
    for (int page : pages) check_page(source, page);

    const std::string what = fmt::format("Cannot copy pages of the PDF {}", source.name);
    HeldPdf target(c.get());
    c.run(what, [&] { target.ptr = pdf_create_document(c.get()); });
    graft_pages(c, target.ptr, source, pages, what);
    return save_to_bytes(c, target.ptr, fmt::format("Cannot save pages of the PDF {}", source.name),
                         expected_share(source_path, pages.size(), source.page_count));
}

std::string pdf_append_documents(const fs::path& target_path, const std::vector<fs::path>& additions) {
    Context c;
    HeldPdf joined(c.get());
    const std::string what = fmt::format("Cannot join pages to the PDF {}", target_path.string());
    c.run(what, [&] { joined.ptr = pdf_create_document(c.get()); });
    std::vector<fs::path> sources;
    sources.push_back(target_path);
    sources.insert(sources.end(), additions.begin(), additions.end());
    std::uintmax_t expected_size = 0;
    for (const auto& path : sources) {
        Source source(c);
        open_source(c, path, source);
        graft_pages(c, joined.ptr, source, all_pages(source.page_count),
                    fmt::format("Cannot copy pages of the PDF {}", source.name));
        expected_size += expected_share(path, static_cast<std::size_t>(source.page_count), source.page_count);
    }
    return save_to_bytes(c, joined.ptr, what, expected_size);
}

std::string pdf_render_png(const fs::path& source_path, int page, double zoom) {
    check_zoom(zoom);
    Context c;
    Source source(c);
    open_source(c, source_path, source);
    return render_page(c, source, page, zoom, ImageKind::png, 0);
}

std::string pdf_render_jpeg(const fs::path& source_path, int page, double zoom, int quality) {
    check_zoom(zoom);
    check_quality(quality);
    Context c;
    Source source(c);
    open_source(c, source_path, source);
    return render_page(c, source, page, zoom, ImageKind::jpeg, quality);
}

std::vector<std::string> pdf_render_pages_jpeg(const fs::path& source, const std::vector<int>& pages, double zoom,
                                               int quality, int threads) {
    return render_pages(source, pages, zoom, ImageKind::jpeg, quality, threads);
}

std::vector<std::string> pdf_render_pages_png(const fs::path& source, const std::vector<int>& pages, double zoom,
                                              int threads) {
    return render_pages(source, pages, zoom, ImageKind::png, 0, threads);
}

std::pair<double, double> pdf_page_size(const fs::path& source_path, int page) {
    Context c;
    Source source(c);
    open_source(c, source_path, source);
    check_page(source, page);
    HeldPage loaded(c.get());
    fz_rect bounds{};
    c.run(fmt::format("Cannot read page {} of the PDF {}", page, source.name), [&] {
        loaded.ptr = fz_load_page(c.get(), &source.doc.ptr->super, page - 1);
        bounds = fz_bound_page(c.get(), loaded.ptr);
    });
    return {static_cast<double>(bounds.x1 - bounds.x0), static_cast<double>(bounds.y1 - bounds.y0)};
}

PdfIntegrity pdf_integrity(const fs::path& path) {
    PdfIntegrity result;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        result.problem = "no such file";
        return result;
    }
    if (fs::file_size(path, ec) == 0 && !ec) {
        result.problem = "the file is empty";
        return result;
    }
    Context c;
    HeldPdf doc(c.get());
    const std::string file = path.string();
    int repaired = 0;
    int encrypted = 0;
    try {
        c.run("MuPDF cannot open it", [&] {
            doc.ptr = pdf_open_document(c.get(), file.c_str());
            encrypted = pdf_needs_password(c.get(), doc.ptr);
        });
        if (!encrypted) {
            // Resolving every page and its direct parts makes MuPDF load each object through
            // the cross-reference data; a bad entry starts a repair, which shows below.
            c.run("MuPDF cannot read its pages", [&] {
                const int count = pdf_count_pages(c.get(), doc.ptr);
                for (int i = 0; i < count; ++i) {
                    pdf_obj* page = pdf_lookup_page_obj(c.get(), doc.ptr, i);
                    if (!pdf_is_dict(c.get(), page)) fz_throw(c.get(), FZ_ERROR_GENERIC, "page %d is missing", i + 1);
                    pdf_obj* contents = pdf_dict_get(c.get(), page, PDF_NAME(Contents));
                    if (pdf_is_array(c.get(), contents)) {
                        const int parts = pdf_array_len(c.get(), contents);
                        for (int k = 0; k < parts; ++k) pdf_is_dict(c.get(), pdf_array_get(c.get(), contents, k));
                    } else {
                        pdf_is_dict(c.get(), contents);
                    }
                    pdf_is_dict(c.get(), pdf_dict_get_inheritable(c.get(), page, PDF_NAME(Resources)));
                }
            });
        }
        c.run("MuPDF cannot read it", [&] { repaired = pdf_was_repaired(c.get(), doc.ptr); });
    } catch (const PdfError& error) {
        result.problem = error.what();
        return result;
    }
    if (repaired) {
        result.problem = "its cross-reference table or trailer is missing or damaged";
        return result;
    }
    result.intact = true;
    return result;
}

}  // namespace ravlo
