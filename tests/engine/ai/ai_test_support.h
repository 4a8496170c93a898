#pragma once
// Shared pieces of the AI provider tests: a small profile draft, test PDFs, Base64
// decoding and image signatures, and a fixture with a fake provider on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/ai/ai_providers.h"
#include "engine/profiles/processing_profiles.h"
#include "support/http_client.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"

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

// Decodes standard Base64; a character outside the alphabet fails the test.
inline std::string base64_decode(std::string_view text) {
    if (auto bytes = ravlo::base64_decode(text)) return *bytes;
    // Decoding stops at the first "=", so the first character outside the alphabet is the bad one.
    const char bad = text[text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")];
    ADD_FAILURE() << "not standard Base64: character " << static_cast<int>(bad);
    return "";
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
