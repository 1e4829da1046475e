// The inputs of the redaction tests' tables, gathered where each table is
// defined, so that the stored comparison of the redactor's outputs
// (CredentialOutputsTest.cpp) runs every one of them: a table added to a
// test joins the comparison by registering itself beside its definition.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct ComparedTable {
    std::string name;
    std::function<std::vector<std::string>()> inputs;
};

inline std::vector<ComparedTable>& comparedTables() {
    static std::vector<ComparedTable> tables;
    return tables;
}

// A table's inputs, registered when the test file is loaded:
//   const ComparedInputs kMyTable{"my table", [] { return std::vector<std::string>{...}; }};
// or, for a table of texts or of rows that hold their input in a member,
//   const ComparedInputs kMyRowsCompared{"my rows", kMyRows, &MyRow::text};
struct ComparedInputs {
    ComparedInputs(std::string name, std::function<std::vector<std::string>()> inputs) {
        comparedTables().push_back({std::move(name), std::move(inputs)});
    }
    // (The tables are constants of their file: they outlive every test.)
    ComparedInputs(std::string name, const std::vector<std::string>& texts)
        : ComparedInputs(std::move(name), [&texts] { return texts; }) {}
    template <typename Row, typename Text>
    ComparedInputs(std::string name, const std::vector<Row>& rows, Text Row::*text)
        : ComparedInputs(std::move(name), [&rows, text] {
              std::vector<std::string> inputs;
              for (const Row& row : rows) inputs.emplace_back(row.*text);
              return inputs;
          }) {}
};

}  // namespace velmora::testing
