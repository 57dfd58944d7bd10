/*
 * Reads a fixed list of text files into a map from table name to integer values and serves lookups
 * from it. The first table() call runs the load; later calls share that map, which never changes
 * afterwards, so returned references stay valid.
 */
#include "h266_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "orvia_test/tree_paths.h"

namespace h266 {
namespace {

std::map<std::string, std::vector<int>> load() {
    std::map<std::string, std::vector<int>> out;
    for (const char* file : {"transforms.txt", "lfnst.txt", "intra_filters.txt", "mip.txt",
                             "misc.txt", "interp_filters.txt", "gpm.txt"}) {
        // A file that fails to open yields no lines and raises no error here; its tables surface
        // later as missing in table().
        std::ifstream in(orvia_test::sourcePath(VVC_H266_DATA) + "/" + file);
        std::string line, all;
        while (std::getline(in, line)) all += line.substr(0, line.find('#')) + "\n";
        std::istringstream tok(all);
        std::string word;
        while (tok >> word) {
            if (word != "table") break;
            std::string name, dims;
            tok >> name >> dims;
            std::vector<int>& values = out[name];
            while (tok >> word && word != "end") values.push_back(std::stoi(word));
        }
    }
    return out;
}

}  // namespace

const std::vector<int>& table(const std::string& name, size_t count) {
    static const std::map<std::string, std::vector<int>> tables = load();
    static const std::vector<int> empty;
    auto it = tables.find(name);
    if (it == tables.end() || it->second.size() != count) {
        ADD_FAILURE() << "H.266 table " << name << " missing or not " << count << " values";
        return empty;
    }
    return it->second;
}

}  // namespace h266
