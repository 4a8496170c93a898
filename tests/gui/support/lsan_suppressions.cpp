// Leaks of the Qt PDF module itself (PDFium keeps parser objects of a file that fails to
// load), reported by LeakSanitizer in the GUI tests. Our own code is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6Pdf.so\n"; }
