// Build tool: compiles the resource text files into one C++ source that defines the
// program's resource table (resources/builtin.h).
//   resource_compiler OUTPUT.cpp FILE...
#include <cstdio>
#include <fstream>
#include <sstream>

#include "resources/compiler/resource_text.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: resource_compiler OUTPUT.cpp FILE...\n");
        return 2;
    }
    std::ostringstream src;
    src << "// Generated from the text files in resources/ by resource_compiler. Do not edit.\n"
        << "#include \"resources/builtin.h\"\n\nnamespace {\n\n";
    std::ostringstream table;
    int n = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        resources::Compiled c;
        std::string error;
        if (!resources::compile_resource_text(text.str(), argv[i], &c, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        src << "const uint8_t kBytes" << n << "[] = {";
        for (size_t k = 0; k < c.bytes.size(); ++k) src << (k % 16 ? " " : "\n    ") << int(c.bytes[k]) << ",";
        src << "\n};\n\n";
        table << "    {" << c.type << ", " << c.id << ", ";
        if (c.name.empty()) {
            table << "nullptr";
        } else {
            table << "\"" << c.name << "\"";
        }
        table << ", kBytes" << n << ", sizeof kBytes" << n << "},\n";
        ++n;
    }
    src << "const platform::Resource kTable[] = {\n" << table.str() << "};\n\n}  // namespace\n\n"
        << "namespace resources {\n\nplatform::ResourceTable builtin_resources() { return {kTable, "
        << n << "}; }\n\n}  // namespace resources\n";
    std::ofstream out(argv[1], std::ios::binary);
    out << src.str();
    return out ? 0 : 1;
}
