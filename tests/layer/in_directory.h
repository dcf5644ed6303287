// The fixture of the layer's tests on real directories: each test runs in
// a fresh current directory, and may write its paths the Windows way.
#ifndef KORIMBA_TESTS_LAYER_IN_DIRECTORY_H
#define KORIMBA_TESTS_LAYER_IN_DIRECTORY_H

#include <string>

#include "tests/support/in_temp_dir.h"

class InDirectory : public InTempDir {
   protected:
    std::string windows_path(const std::string& posix) const {
        std::string p = posix;
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
};

#endif
