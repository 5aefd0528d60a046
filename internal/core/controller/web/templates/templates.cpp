#include "internal/core/controller/web/templates/templates.hpp"

#include "platform/http/fileserver.hpp"

namespace quotarium::web::templates {

const platform::http::FileSet& Pages();  // generated from index.html

std::string_view IndexPage() { return Pages().at("index.html"); }

}  // namespace quotarium::web::templates
