#pragma once
// Shared pieces of the AI provider tests: a small profile draft, test PDFs, Base64
// decoding and image signatures, and a fixture with a fake provider on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/ai_providers.h"
#include "engine/processing_profiles.h"
#include "support/fixtures/fake_ai_server.h"
#include "support/fixtures/pdf_maker.h"
#include "support/fixtures/temp_dir.h"

namespace ravlo::test {

// Two fields, three document types (sort orders 2, 1, 2), example "ex1" of 5 pages with
// two zones of customer_name, and one zone on another example.
inline ProcessingProfileDraft sample_ai_draft(const std::filesystem::path& example_path = "ex1.pdf") {
    ProcessingProfileDraft draft = blank_custom_profile_template("/archive");
    draft.bundle_set_rules.start_document_type = "invoice";
    draft.bundle_set_rules.end_document_type = "job_card";
    draft.document_types = {
        DocumentTypeRule{"job_card", "Job Card", true, false, "ends_set", 2, {}},
        DocumentTypeRule{"invoice", "Invoice", true, false, "starts_set", 1, {}},
        DocumentTypeRule{"note", "Delivery Note", false, true, "inside_set", 2, {}},
    };
    FieldRule customer;
    customer.key = "customer_name";
    customer.label = "Customer Name";
    customer.value_type = "text";
    customer.required = true;
    customer.guidance = "Find the invoiced customer.";
    FieldRule job;
    job.key = "job_number";
    job.label = "Job Number";
    job.value_type = "identifier";
    job.required = false;
    draft.fields = {customer, job};
    ExampleDocument example;
    example.name = "ex1";
    example.file_path = example_path.string();
    example.page_count = 5;
    ExampleDocument other;
    other.name = "ex2";
    other.file_path = "ex2.pdf";
    other.page_count = 2;
    draft.examples = {example, other};
    draft.zones = {
        FieldZone{"ex1", "customer_name", 3, 12.5, 40.0, 33.35, 0.05, "", ""},
        FieldZone{"ex2", "job_number", 2, 10.0, 10.0, 10.0, 10.0, "", ""},
        FieldZone{"ex1", "customer_name", 1, 0.25, 0.35, 99.95, 2.675, "", ""},
    };
    return draft;
}

inline std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) {
            if (c == '=') break;
            ADD_FAILURE() << "not standard Base64: character " << static_cast<int>(c);
            return "";
        }
        buffer = (buffer << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

inline bool is_png(std::string_view bytes) { return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
inline bool is_jpeg(std::string_view bytes) { return bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3); }

// A temporary tree, a fake provider and the environment pointing at it (with test keys).
class AiProviderTest : public ::testing::Test {
protected:
    void TearDown() override { set_ai_call_limits({}); }

    std::filesystem::path make_pdf(const std::string& relative, int pages) {
        return make_numbered_pdf(temp / relative, pages);
    }

    TempDir temp;
    FakeAiServer server;
    ScopedAiEnvironment env{server};
};

}  // namespace ravlo::test
