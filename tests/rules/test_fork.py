"""The fork rule: every owner of a thread, a process, a connection or a file lock says how it meets a fork,
and no object but the one registry's registers fork handlers.

Each row plants one fault in a scratch tree whose library has one listed
owner and whose registry (sdk/core/fork.cpp, a unit of its own) calls
pthread_atfork: an owner no list names, in a .cpp or a piece a header
includes, a listed file that uses no part of the registry or owns nothing,
and a fork handler registered outside the registry, spelled as text or so
that only the object shows it. The clean tree passes.
"""
import pytest

LISTED = ("// a std::thread in a comment owns nothing\n#include <thread>\nnamespace ovra::fork { struct Owner {}; }\n"
          "struct A { std::thread t; ovra::fork::Owner o; };\n")
REGISTRY = "#include <pthread.h>\nvoid registry() { pthread_atfork(nullptr, nullptr, nullptr); }\n"
LIST = "refuses engine/core/base/listed.cpp | A\n"
NOT_LISTED = "owns a thread, a process, a connection or a file lock, but is not listed in fork_owners.txt"

PLANTS = [
    # (id, files of the plant, owners list, the fault the check names)
    ("a_thread", {"engine/core/base/b.cpp": "#include <thread>\nstruct B { std::thread t; };\n"}, LIST,
     f"engine/core/base/b.cpp: {NOT_LISTED}"),
    ("a_thread_in_an_inl", {"engine/core/base/b.h": '#pragma once\n#include "engine/core/base/b.inl"\n',
                            "engine/core/base/b.inl": "#include <thread>\nstruct B { std::jthread t; };\n"}, LIST,
     f"engine/core/base/b.inl: {NOT_LISTED}"),
    ("a_connection", {"engine/core/base/b.cpp": "#include <memory>\nstruct HttpClient;\n"
                                                "struct B { std::unique_ptr<HttpClient> c; };\n"}, LIST,
     f"engine/core/base/b.cpp: {NOT_LISTED}"),
    ("a_process", {"engine/core/base/b.cpp": "#include <unistd.h>\nint b() { return ::fork(); }\n"}, LIST,
     f"engine/core/base/b.cpp: {NOT_LISTED}"),
    ("a_file_lock", {"engine/core/base/b.cpp": "#include <fcntl.h>\nint b(int f, flock* l) "
                                               "{ return fcntl(f, F_OFD_SETLK, l); }\n"}, LIST,
     f"engine/core/base/b.cpp: {NOT_LISTED}"),
    ("a_handler_of_its_own", {"engine/core/base/b.cpp": REGISTRY.replace("registry", "b")}, LIST,
     "engine/core/base/b.cpp: calls pthread_atfork: register with the one fork registry"),
    ("a_pasted_handler", {"engine/core/base/b.cpp": "#include <pthread.h>\n#define CAT(a, b) a##b\n"
                                                    "void b() { CAT(pthread_, atfork)(nullptr, nullptr, nullptr); }\n"},
     LIST, "engine/core/base/b.cpp: registers fork handlers (pthread_atfork), not through the one fork registry"),
    ("listed_without_the_registry", {"engine/core/base/listed.cpp": "#include <thread>\nstruct A { std::thread t; };\n"},
     LIST, 'engine/core/base/listed.cpp: listed as "refuses" in fork_owners.txt, but uses no part of the fork registry'),
    ("a_stale_entry", {}, LIST + "own engine/core/base/gone.cpp | renamed since\n",
     "engine/core/base/gone.cpp: listed in fork_owners.txt, but owns no thread"),
]


def fork_tree(scratch, files):
    scratch.write("engine/core/base/listed.cpp", LISTED)
    scratch.write("sdk/core/fork.cpp", REGISTRY)
    for rel, text in files.items():
        scratch.write(rel, text)
    units = [("tarvello_base", "engine/core/base/listed.cpp"), ("ovra_core", "sdk/core/fork.cpp")]
    units += [("tarvello_base", rel) for rel in files if rel.endswith(".cpp") and rel != units[0][1]]
    for target, rel in units:
        done = scratch.compile(target, rel, options=())
        assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("files, listing, fault", [p[1:] for p in PLANTS], ids=[p[0] for p in PLANTS])
def test_the_check_refuses_the_plant(scratch, files, listing, fault):
    fork_tree(scratch, files)
    status, out = scratch.check(fork_list=listing)
    assert status == 1 and fault in out, out


def test_the_clean_tree_passes(scratch):
    fork_tree(scratch, {})
    status, out = scratch.check(fork_list=LIST)
    assert status == 0, out
