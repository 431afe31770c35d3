def test_version_names_the_interpreter(run_skarn):
    r = run_skarn("--version")
    assert r.returncode == 0
    assert r.stdout.startswith("skarn 21.3.1 ")


def test_c_code_runs_in_process(run_skarn, tmp_path):
    r = run_skarn("-c", "import sys; print(sys.argv[0]); raise SystemExit(3)")
    assert r.returncode == 3
