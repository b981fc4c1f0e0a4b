"""Every Python example in docs/ runs as written, each in a fresh interpreter.

An example is a fenced block tagged `python`; blocks without the tag are
formats and sketches. Examples that talk to a vendor find the loopback fake
vendor at FAKE_VENDOR_URL, as docs/providers.md says."""
import re
import subprocess
import sys

import pytest

from support import DOCS_DIR, child_env

_BLOCK = re.compile(r"^```python\n(.*?)^```", re.M | re.S)


def _examples():
    for page in sorted(DOCS_DIR.glob("*.md")):
        for index, match in enumerate(_BLOCK.finditer(page.read_text(encoding="utf-8"))):
            yield pytest.param(match.group(1), id=f"{page.name}#{index}")


def test_docs_have_examples():
    pages = {param.id.split("#")[0] for param in _examples()}
    assert {"graph-definition.md", "providers.md"} <= pages


@pytest.mark.parametrize("source", list(_examples()))
def test_example_runs(source, vendor):
    done = subprocess.run([sys.executable, "-c", source], env=child_env(FAKE_VENDOR_URL=vendor.base_url),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_record_references_name_a_record_of_the_table():
    """A page that sends the reader to a record of canonical-records.md finds it in the table there."""
    table = set(re.findall(r"^\| `(\w+)` \|", (DOCS_DIR / "canonical-records.md").read_text(encoding="utf-8"), re.M))
    references = [(page.name, name) for page in sorted(DOCS_DIR.glob("*.md"))
                  for name in re.findall(r"`(\w+)` record of docs/canonical-records\.md",
                                         page.read_text(encoding="utf-8").replace("\n", " "))]
    assert references and [r for r in references if r[1] not in table] == []
