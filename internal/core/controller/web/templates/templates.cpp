/*
 * Returns the page's plain and gzip bytes, looked up by the name "index.html" in the generated
 * file sets.
 */
#include "internal/core/controller/web/templates/templates.hpp"

#include "platform/http/fileserver.hpp"

namespace quotarium::web::templates {

const platform::http::FileSet& Pages();  // generated from index.html
const platform::http::FileSet& PagesGzipped();

std::string_view IndexPage() { return Pages().at("index.html"); }
std::string_view IndexPageGzipped() { return PagesGzipped().at("index.html"); }

}  // namespace quotarium::web::templates
