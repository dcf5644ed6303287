// Reads back what a program's resources tell Windows: whether its manifest
// (resource 1 of type 24) gives an activation context, the settings and the
// run level in it, and the strings of its version resource. One line per
// fact, so that a script can compare them.
//   resource_probe PROGRAM
#include <windows.h>

#include <cstdio>

namespace {

// One entry of the compatibility information. MinGW declares it without its
// last field (20 bytes); Windows and Wine deliver 32-byte entries.
struct CompatibilityElement {
    // Prints what a program's resources report to Windows, one fact per line in a fixed order:
    // first the manifest, then the version resource. The manifest part builds an activation
    // context from resource 1 and asks that context for the run level, the supported operating
    // systems and four settings, printing an error code for each query that fails without stopping
    // the others. The version part loads the whole version block into a static buffer, prints the
    // fixed file and product versions, and then looks up eight string values under the first
    // language and code page that the translation table lists. main exits with 2 on a wrong
    // argument count and with 0 otherwise, whatever the probes found.
    GUID id;
    DWORD type;
    ULONGLONG max_version_tested;
};
// count comes first, then room for 16 entries; the buffer size passed to QueryActCtxW is the whole
// struct, and the loop further down ignores any count above 16.
struct CompatibilityInformation {
    DWORD count;
    CompatibilityElement elements[16];
};

// Turns the run level into the word a manifest uses for it; a value outside the four gives
// "unknown".
const char* run_level_name(ACTCTX_REQUESTED_RUN_LEVEL level) {
    switch (level) {
        case ACTCTX_RUN_LEVEL_UNSPECIFIED: return "unspecified";
        case ACTCTX_RUN_LEVEL_AS_INVOKER: return "asInvoker";
        case ACTCTX_RUN_LEVEL_HIGHEST_AVAILABLE: return "highestAvailable";
        case ACTCTX_RUN_LEVEL_REQUIRE_ADMIN: return "requireAdministrator";
        default: return "unknown";
    }
}

// The buffer size is given in characters, not bytes, so 128; a setting the context cannot return
// prints its error code instead of a value.
void print_setting(HANDLE context, const wchar_t* name_space, const wchar_t* name) {
    wchar_t value[128];
    SIZE_T written = 0;
    if (QueryActCtxSettingsW(0, context, name_space, name, value, sizeof value / sizeof value[0], &written))
        std::printf("%ls: %ls\n", name, value);
    else
        std::printf("%ls: error %lu\n", name, GetLastError());
}

void probe_manifest(const char* program) {
    ACTCTXA request = {};
    request.cbSize = sizeof request;
    // This flag makes CreateActCtxA use lpResourceName, and MAKEINTRESOURCEA(1) passes the number
    // 1 as the resource identifier rather than a name string.
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = program;
    request.lpResourceName = MAKEINTRESOURCEA(1);
    const HANDLE context = CreateActCtxA(&request);
    if (context == INVALID_HANDLE_VALUE) {
        // 1814: no manifest; 14001: a manifest that does not parse.
        std::printf("manifest: error %lu\n", GetLastError());
        return;
    }
    std::printf("manifest: parsed\n");

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level = {};
    if (QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &run_level, sizeof run_level,
                     nullptr))
        std::printf("run level: %s, UI access %s\n", run_level_name(run_level.RunLevel),
                    run_level.UiAccess ? "yes" : "no");
    else
        std::printf("run level: error %lu\n", GetLastError());

    CompatibilityInformation compatibility = {};
    if (QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, &compatibility,
                     sizeof compatibility, nullptr)) {
        std::printf("supportedOS:");
        // i < 16 stops the loop at the end of the array even if the reported count is larger.
        for (DWORD i = 0; i < compatibility.count && i < 16; ++i) {
            const GUID& id = compatibility.elements[i].id;
            // Entries of any type other than an operating system are skipped.
            if (compatibility.elements[i].type != ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) continue;
            // Prints each identifier in braced, lowercase hex form, so a GUID with Data1 1, Data2
            // 2 and Data3 3 begins "{00000001-0002-0003-".
            std::printf(" {%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.Data1, id.Data2, id.Data3,
                        id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                        id.Data4[7]);
        }
        std::printf("\n");
    } else {
        std::printf("supportedOS: error %lu\n", GetLastError());
    }

    // Each setting is looked up in the namespace of the schema that defines it.
    const wchar_t* const settings2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
    const wchar_t* const settings2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
    const wchar_t* const settings2019 = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";
    print_setting(context, settings2005, L"dpiAware");
    print_setting(context, settings2016, L"dpiAwareness");
    print_setting(context, settings2016, L"longPathAware");
    print_setting(context, settings2019, L"activeCodePage");
    // Released only after all queries, since each of them reads this context.
    ReleaseActCtx(context);
}

void probe_version(const char* program) {
    // static keeps the 8 KB off the stack; a block reported larger than the buffer is treated as
    // an error.
    static char block[8192];
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(program, &ignored);
    if (size == 0 || size > sizeof block || !GetFileVersionInfoA(program, 0, sizeof block, block)) {
        std::printf("version: error %lu\n", GetLastError());
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // Each version DWORD holds two numbers: dwFileVersionMS 0x00010002 with dwFileVersionLS
    // 0x00030004 prints as 1.2.3.4.
    if (VerQueryValueA(block, "\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr)
        std::printf("file version: %d.%d.%d.%d, product version: %d.%d.%d.%d\n", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
                    HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                    HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    // The strings are found under the language and code page that the
    // translation table names, as Explorer finds them.
    WORD* translation = nullptr;
    // length is in bytes and one entry is two WORDs, a language and a code page, so fewer than 4
    // bytes means there is no usable pair; only the first pair is used.
    if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < 4) {
        std::printf("translation: missing\n");
        return;
    }
    std::printf("translation: %04x %u\n", translation[0], translation[1]);
    const char* const names[] = {"ProductName",      "FileDescription", "FileVersion", "ProductVersion",
                                 "OriginalFilename", "InternalName",    "CompanyName", "LegalCopyright"};
    for (const char* name : names) {
        char path[128];
        // The key is built from both numbers as four hex digits each, so language 0x0001 with code
        // page 0x0002 gives \StringFileInfo\00010002\ProductName.
        std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1], name);
        char* value = nullptr;
        if (VerQueryValueA(block, path, reinterpret_cast<void**>(&value), &length) && value != nullptr)
            std::printf("%s: %s\n", name, value);
        else
            std::printf("%s: missing\n", name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: resource_probe PROGRAM\n");
        return 2;
    }
    probe_manifest(argv[1]);
    probe_version(argv[1]);
    std::fflush(stdout);
    return 0;
}
