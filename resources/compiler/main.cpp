// Build tool: compiles the resource text files into one C++ source that defines the
// program's resource table (resources/builtin.h).
//   resource_compiler OUTPUT.cpp [--table NAME] FILE...
// The table's function is resources::NAME (default builtin_resources), so a program with
// template numbers of its own gets a table of its own.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "resources/compiler/resource_text.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: resource_compiler OUTPUT.cpp [--table NAME] FILE...\n");
        return 2;
    }
    std::string table_name = "builtin_resources";
    int first = 2;
    if (argc >= 4 && std::string(argv[2]) == "--table") {
        table_name = argv[3];
        first = 4;
    }
    std::ostringstream src;
    src << "// Generated from the text files in resources/ by resource_compiler. Do not edit.\n"
        << "#include \"resources/builtin.h\"\n\nnamespace {\n\n";
    std::ostringstream table;
    int n = 0;
    for (int i = first; i < argc; ++i) {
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
        << "namespace resources {\n\nplatform::ResourceTable " << table_name << "() { return {kTable, "
        << n << "}; }\n\n}  // namespace resources\n";
    std::ofstream out(argv[1], std::ios::binary);
    out << src.str();
    return out ? 0 : 1;
}
