// The dashboard's page: a fixed document (it holds no data; the modules
// fetch everything from the API), kept in templates/index.html and built
// into the executable.
#pragma once

#include <string_view>

namespace quotarium::web::templates {

std::string_view IndexPage();
// The page compressed with gzip at build time.
std::string_view IndexPageGzipped();

}  // namespace quotarium::web::templates
