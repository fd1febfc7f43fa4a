"""Lays out the Python runtime of a release bundle: the interpreter this script runs under, copied
in with its links resolved, the part of its standard library that the engine and the program's
inline scripts import, and the engine, all byte-compiled so that nothing is written at run time.

    python3.11 packaging/python_runtime.py ENGINE_DIR SOURCES_DIR OUT_DIR

OUT_DIR becomes the bundle's Contents/Resources/python: bin/python3, lib/python3.X/... and engine/.
The interpreter finds its library beside itself (lib/python3.X/os.py next to bin/), so the copy
runs wherever the bundle lies and sees nothing of the system's Python packages."""
import compileall
import modulefinder
import os
import py_compile
import re
import shutil
import sys
import sysconfig

# Python import statements in the program's sources: the inline scripts handed to the interpreter.
IMPORT_LINE = re.compile(r'^\s*(?:import\s+([\w.]+(?:\s*,\s*[\w.]+)*)\s*$|from\s+([\w.]+)\s+import\s)')
# What the interpreter itself loads before any script: the site set-up and codec look-ups.
STARTUP = ['site', 'encodings', 'codecs', 'io', 'abc', 'stat', 'genericpath', 'posixpath', 'os', '_collections_abc',
           '_sitebuiltins', 'runpy', 'pkgutil']
# Reached only through debugging, testing and tooling paths that the engine never takes.
EXCLUDES = ['test', 'unittest', 'doctest', 'pdb', 'pydoc', 'pydoc_data', 'lib2to3', 'distutils', 'tkinter', 'idlelib',
            'ensurepip', 'turtle', 'turtledemo', '_testcapi', '_testinternalcapi', 'xmlrpc', 'curses']
# Turns off writing of byte code for anything that was not compiled here.
SITECUSTOMIZE = 'import sys\n\nsys.dont_write_bytecode = True\n'


def inline_imports(sources):
    names = set()
    for root, _, files in os.walk(sources):
        for name in files:
            if not name.endswith('.cpp'):
                continue
            with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                for line in f:
                    m = IMPORT_LINE.match(line)
                    if m:
                        names.update(n.strip() for n in (m.group(1) or m.group(2)).split(','))
    return sorted(n for n in names if n and not n.startswith('engine'))


def main():
    engine, sources, out = sys.argv[1:4]
    stdlib = sysconfig.get_paths()['stdlib']
    version = f'python{sys.version_info.major}.{sys.version_info.minor}'
    lib = os.path.join(out, 'lib', version)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, 'bin'))
    shutil.copy2(os.path.realpath(sys.executable), os.path.join(out, 'bin', 'python3'))

    finder = modulefinder.ModuleFinder(path=[os.path.dirname(os.path.abspath(engine))] + sys.path[1:],
                                       excludes=EXCLUDES)
    inline = inline_imports(sources)
    for name in STARTUP + inline:
        try:
            finder.import_hook(name)
        except ImportError:
            pass  # a name in a source line that is not a module of the standard library
    package = os.path.basename(os.path.abspath(engine))
    for name in sorted(os.listdir(engine)):
        if name.endswith('.py') and name != '__init__.py':
            finder.import_hook(f'{package}.{name[:-3]}')

    def copy(source):
        rel = os.path.relpath(os.path.realpath(source), os.path.realpath(stdlib))
        if rel.startswith('..') or rel.startswith('site-packages') or rel.startswith('dist-packages'):
            return
        target = os.path.join(lib, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.realpath(source), target)

    for module in finder.modules.values():
        if module.__file__:
            copy(module.__file__)
    # Every codec: the codec of a file or of the terminal is looked up by name at run time.
    for name in os.listdir(os.path.join(stdlib, 'encodings')):
        if name.endswith('.py'):
            copy(os.path.join(stdlib, 'encodings', name))
    # The landmark the interpreter looks for to find its library, and the extension folder.
    copy(os.path.join(stdlib, 'os.py'))
    os.makedirs(os.path.join(lib, 'lib-dynload'), exist_ok=True)
    with open(os.path.join(lib, 'sitecustomize.py'), 'w') as f:
        f.write(SITECUSTOMIZE)

    shutil.copytree(engine, os.path.join(out, 'engine'), ignore=shutil.ignore_patterns('__pycache__', '*.pyc'))
    # Each file is compiled under its path inside the runtime, never the folder it was built in,
    # so that the same sources give the same bytes in any clone.
    mode = py_compile.PycInvalidationMode.UNCHECKED_HASH
    for tree in (lib, os.path.join(out, 'engine')):
        if not compileall.compile_dir(tree, ddir=os.path.relpath(tree, out), quiet=1, invalidation_mode=mode,
                                      workers=1):
            sys.exit(f'byte-compiling {tree} failed')

    # No link may remain: every file was copied with its links resolved.
    for root, dirs, files in os.walk(out):
        for name in dirs + files:
            if os.path.islink(os.path.join(root, name)):
                sys.exit(f'a link is left in the runtime: {os.path.join(root, name)}')

    smoke_test(out, package, engine, inline)


def snapshot(tree):
    return sorted(os.path.join(root, n) for root, dirs, files in os.walk(tree) for n in dirs + files)


def smoke_test(out, package, engine, inline):
    """The copied interpreter, in a bare environment, imports every engine module and every module
    the inline scripts import, and writes nothing into the runtime while it does."""
    import subprocess
    modules = [f'{package}.{n[:-3]}' for n in sorted(os.listdir(engine)) if n.endswith('.py') and n != '__init__.py']
    modules += [n for n in inline if n not in EXCLUDES]
    before = snapshot(out)
    r = subprocess.run([os.path.join(out, 'bin', 'python3'), '-c', 'import ' + ', '.join(modules)], cwd=out,
                       env={'PATH': '/usr/bin:/bin', 'HOME': '/nonexistent'}, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit(f'the bundled interpreter cannot import what the engine needs:\n{r.stderr}')
    if snapshot(out) != before:
        sys.exit('the bundled interpreter wrote into the runtime: ' + repr(sorted(set(snapshot(out)) - set(before))))


if __name__ == '__main__':
    main()
