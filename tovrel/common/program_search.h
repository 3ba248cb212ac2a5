// Finding a program as exec finds it by its bare name: in the folders of
// PATH, in order.
// Thread safety: reentrant.
#pragma once

#include <string>
#include <vector>

// The folders of a PATH value in order ("" stands for the current folder,
// as exec takes it). A null PATH gives the system's default search path.
std::vector<std::string> path_folders(const char* path_env);

// The first `folders` entry holding an executable file `name`: its path,
// or "" when none does.
std::string find_program(const std::string& name, const std::vector<std::string>& folders);
