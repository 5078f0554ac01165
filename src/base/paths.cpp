// The parts of a path (whole_file.hpp), in an object of their own: a program that only names
// folders (portcfg-check) links no writer and no program starter with them.
#include "whole_file.hpp"

std::string folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
    return std::string(path.substr(path.rfind('/') + 1));
}

std::string in_folder(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

std::string folder_path(std::string_view folder, std::string_view base) {
    if (folder.empty()) {
        return "/";
    }
    if (folder.front() == '/') {
        return std::string(folder);
    }
    return std::string(base) + "/" + std::string(folder);
}
