// Fuzz target for the init data reader: the input is read as init_data.xml,
// and the record read is written out again. For every input the reader
// accepts, the file written must read back as the same record: writing
// that record again gives the same file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/app_init_data.h"

namespace {

std::string written(APP_INIT_DATA& aid) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) abort();
    write_init_data_file(out, aid);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

int parse(const void* data, size_t size, APP_INIT_DATA& aid) {
    FILE* in = fmemopen(const_cast<void*>(data), size, "r");
    if (!in) abort();
    int retval = parse_init_data_file(in, aid);
    fclose(in);
    return retval;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    APP_INIT_DATA aid;
    int retval = parse(data, size, aid);
    const std::string text = written(aid);
    APP_INIT_DATA copy(aid);
    copy = aid;
    if (retval != 0) return 0;
    APP_INIT_DATA again;
    if (parse(text.data(), text.size(), again) != 0) {
        fprintf(stderr, "the file written does not read:\n%s", text.c_str());
        abort();
    }
    const std::string again_text = written(again);
    if (again_text != text) {
        fprintf(stderr, "first written:\n%s\nread back and written:\n%s", text.c_str(), again_text.c_str());
        abort();
    }
    return 0;
}
