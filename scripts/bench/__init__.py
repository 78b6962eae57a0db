"""The benchmark tools' package: what scripts/sweep.py, scripts/main_job.py,
scripts/compare-builds.py and the reports share.

    registry     the program's routines (registry.json) and the library's algorithms
    environment  the MPI environment of benchmark launches (stands alone)
    launching    one launch of gather -p under the MPI launcher, and the launch paths
    cluster      a sweep across a test cluster: its link profile
    plan         sizes, launch groups, the routines of each cell and what is skipped
    stats        medians, their intervals, comparisons and fastest groups
    measure      rounds of launches: fixed, or until the fastest groups settle
    rows         a sweep's rows and its CSV
    bounds       the least time a cell could take under a calibrated profile, and which
                 profile a run's placement finds
    headroom     the figures over their bounds as Markdown and plots; cells below them
    job          one sweep: plan, launches, rows
    tables       ranked tables as text
    markdown     the tables as Markdown; generated blocks of a report
    plots        gnuplot PNGs
    console      one-line errors, notes and the progress line
    cli          the sweep's command line

The names below are the ones tools written against scripts/sweep.py use (import bench as
sweep keeps them working).
"""
from .cli import (LAUNCHER_OPTIONS, Parser, add_launcher_arguments, add_map_by_argument,
                  check_words, core_list, default_gather, iterations_argument, launcher_argv, main, parse_arguments,
                  positive, prepare_launch_path, prepare_launches, process_counts, seconds,
                  seed_argument, sizes_argument, threshold_argument, word_list)
from .cluster import (CLUSTER_SCRIPT, LINK_FIELDS, MAPPINGS, cluster_link, cluster_status,
                      link_for, link_text)
from .console import (Progress, SweepError, UsageError, clock, first_meaningful_line, say)
from .environment import (BENCHMARK_ENVIRONMENT, MPI_ENVIRONMENT, MPI_ENVIRONMENT_FILE, ROOT,
                          mpi_environment)
from .job import sweep
from .launching import (FINALIZE_GRACE, MPICH, OPENMPI, PIN_SCRIPT, RANK0_STDOUT, TIMING_LINE,
                        LaunchPath, Launcher, library_of, timing_lines)
from .markdown import markdown, splice_generated
from .plan import Unit, build_plan, iterations_for, parse_sizes, size_groups
from .plots import ensure_gnuplot, line_style, plot, plot_name
from .registry import (COLLECTIVES, FORMS, LIBRARY_FORM, MATCHED, OPERATIONS, REGISTRY_FILE,
                       TITLES, Registry, Variant, is_power_of_two, library_algorithms,
                       select_library_variants)
from .rows import CSV_FIELDS, HANG_FIELD, Row, make_rows, read_rows
from .tables import best_hand_written, cells, print_tables, ratio_text, size_text
