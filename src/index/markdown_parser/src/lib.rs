//! Headings of a markdown text, for the chunker's C++ side.
//!
//! The text is parsed with pulldown-cmark and its event stream walked once:
//! a heading's span is the byte range of its start event, its text the
//! concatenation of the text and inline-code events inside it.

use std::collections::HashSet;
use std::ops::Range;
use std::panic::{catch_unwind, AssertUnwindSafe};

use pulldown_cmark::{BrokenLink, CowStr, Event, Options, Parser, Tag, TagEnd};
use unicase::UniCase;

/// One heading: `level` 1 to 6, `start..end` its byte span in the body, and
/// `text_begin..text_end` its untrimmed text inside the list's text buffer.
#[repr(C)]
pub struct QuarnelHeading {
    pub level: u32,
    pub start: usize,
    pub end: usize,
    pub text_begin: usize,
    pub text_end: usize,
}

/// The headings of one body; opaque to C.
pub struct QuarnelHeadingList {
    items: Vec<QuarnelHeading>,
    texts: String,
}

fn options() -> Options {
    // ENABLE_OLD_FOOTNOTES carries the footnote bit, so it goes in last.
    let mut o = Options::all();
    o.remove(Options::ENABLE_SMART_PUNCTUATION);
    o.remove(Options::ENABLE_MATH);
    o.remove(Options::ENABLE_FOOTNOTES);
    o.insert(Options::ENABLE_OLD_FOOTNOTES);
    o
}

/// Bodies up to this size are parsed in one piece. The parser holds a tree
/// node of some 48 bytes for every block and every inline delimiter of its
/// whole input, so a larger body is parsed in segments of about this size
/// (see `segments`), which bounds that tree.
const SEGMENT_BYTES: usize = 4 << 20;

type Label = UniCase<String>;

/// One heading, offsets relative to the text it was parsed from.
struct Heading {
    level: u32,
    start: usize,
    end: usize,
    text: String,
}

/// What one parse of a text yields.
struct Parse {
    headings: Vec<Heading>,
    /// Reference labels that the text defines.
    defined: HashSet<Label>,
    /// Reference labels that the text uses without defining them.
    broken: HashSet<Label>,
    /// Range and kind of the last top-level block.
    last_block: Option<(Range<usize>, bool)>, // bool: a paragraph
}

/// Parses `text`; references to a label in `known` count as defined.
fn parse(text: &str, known: &HashSet<Label>) -> Parse {
    let mut broken = HashSet::new();
    let callback = |link: BrokenLink<'_>| {
        let label = UniCase::new(link.reference.to_string());
        if known.contains(&label) {
            return Some((CowStr::Borrowed(""), CowStr::Borrowed("")));
        }
        broken.insert(label);
        None
    };
    let parser = Parser::new_with_broken_link_callback(text, options(), Some(callback));
    let defined = parser
        .reference_definitions()
        .iter()
        .map(|(label, _)| UniCase::new(label.to_string()))
        .collect();
    let mut headings = Vec::new();
    let mut open: Option<Heading> = None;
    let mut depth = 0usize;
    let mut last_block = None;
    for (event, range) in parser.into_offset_iter() {
        match event {
            Event::Start(tag) => {
                if let Tag::Heading { level, .. } = tag {
                    open = Some(Heading {
                        level: level as u32,
                        start: range.start,
                        end: range.end,
                        text: String::new(),
                    });
                }
                depth += 1;
            }
            Event::End(tag) => {
                depth -= 1;
                if depth == 0 {
                    last_block = Some((range, tag == TagEnd::Paragraph));
                }
                if let TagEnd::Heading(_) = tag {
                    headings.extend(open.take());
                }
            }
            Event::Text(s) | Event::Code(s) => {
                if let Some(h) = open.as_mut() {
                    h.text.push_str(&s);
                }
            }
            _ if depth == 0 => last_block = Some((range, false)),
            _ => {}
        }
    }
    Parse {
        headings,
        defined,
        broken,
        last_block,
    }
}

fn is_blank(line: &[u8]) -> bool {
    line.iter()
        .all(|&c| c == b' ' || c == b'\t' || c == b'\r' || c == b'\n')
}

/// The lines of `text`, each with its line feed, as the parser's metadata
/// scan splits them.
fn lines(text: &[u8]) -> impl Iterator<Item = &[u8]> {
    text.split_inclusive(|&c| c == b'\n')
}

/// Whether a metadata block might open in `text` and close only after its
/// end: a line ending in exactly three '-' or '+' (spaces after them aside)
/// whose next line is neither blank nor a closing line, and after which no
/// line that could close it follows. Over-approximates the parser, which
/// opens such a block only at an unindented block start and scans every
/// following line for a closing one.
fn may_leave_metadata_open(text: &[u8]) -> bool {
    fn opener(line: &[u8]) -> Option<u8> {
        let mut end = line.len();
        while end > 0 && line[end - 1].is_ascii_whitespace() {
            end -= 1;
        }
        if end < 3 {
            return None;
        }
        let c = line[end - 1];
        let run = &line[end - 3..end];
        let before_differs = end == 3 || line[end - 4] != c;
        ((c == b'-' || c == b'+') && run.iter().all(|&b| b == c) && before_differs).then_some(c)
    }
    fn closes(line: &[u8], c: u8) -> bool {
        let fence = line.len() >= 3
            && (line[..3].iter().all(|&b| b == c) || (c == b'-' && &line[..3] == b"..."));
        if !fence {
            return false;
        }
        let rest = &line[3..];
        let spaces = rest.iter().take_while(|&&b| b == b' ').count();
        // Exactly three: a fourth fence character makes no closing line.
        matches!(&rest[spaces..], b"" | b"\n" | b"\r\n") || rest[spaces..].starts_with(b"\r")
    }
    let mut pending = [false, false]; // '-', '+'
    let mut previous: Option<&[u8]> = None;
    for line in lines(text) {
        for (k, c) in [b'-', b'+'].into_iter().enumerate() {
            if closes(line, c) {
                pending[k] = false;
            }
        }
        if let Some(prev) = previous {
            if let Some(c) = opener(prev) {
                if !is_blank(line) && !closes(line, c) {
                    pending[usize::from(c == b'+')] = true;
                }
            }
        }
        previous = Some(line);
    }
    pending[0] || pending[1]
}

/// Whether a segment may start with `line`: it is not blank, and it opens
/// neither a definition (":"), which would make the paragraph before the
/// blank lines its term, nor possibly a reference definition ("["), which
/// leaves no block behind, so that a definition after it could do the same.
fn may_start_segment(line: &[u8]) -> bool {
    match line.iter().find(|&&c| c != b' ' && c != b'\t') {
        None | Some(b'\n' | b'\r' | b':' | b'[') => false,
        Some(_) => true,
    }
}

/// The first offset at or after `from` where a segment may start: a line
/// after blank lines that `may_start_segment`. Returns the offset and where
/// the blank lines before it begin.
fn candidate(text: &[u8], from: usize) -> Option<(usize, usize)> {
    let mut at = from;
    while at < text.len() {
        let nl = at + memchr_nl(&text[at..])?;
        let p = nl + 1;
        if p < text.len() && may_start_segment(&text[p..]) {
            // Walk back over the blank lines that end at `p`; each line
            // ends in a line feed, so `blank_start` is at least 1 here.
            let mut blank_start = p;
            while blank_start > 0 {
                let line_start = text[..blank_start - 1]
                    .iter()
                    .rposition(|&c| c == b'\n')
                    .map_or(0, |i| i + 1);
                if !is_blank(&text[line_start..blank_start]) {
                    break;
                }
                blank_start = line_start;
            }
            if blank_start < p && blank_start > 0 {
                return Some((p, blank_start));
            }
        }
        at = p;
    }
    None
}

fn memchr_nl(text: &[u8]) -> Option<usize> {
    text.iter().position(|&c| c == b'\n')
}

/// Parses `body` in segments that give the headings a parse of the whole
/// body gives. A segment ends before a `candidate` line, and only where its
/// own parse shows that nothing stays open there: its last top-level block
/// is a paragraph that the blank lines end, and no metadata block may still
/// be open. The next segment then starts in
/// the state a whole parse has at that line. Reference definitions are the
/// one thing a parse sees across the whole text: a segment whose references
/// are defined only in another one is parsed again with those labels known.
fn segments(body: &str, segment_bytes: usize) -> Vec<Heading> {
    let bytes = body.as_bytes();
    let none = HashSet::new();
    let mut parts: Vec<(usize, usize, Parse)> = Vec::new();
    let mut start = 0;
    while start < body.len() {
        let mut want = segment_bytes;
        loop {
            let cut = candidate(bytes, start.saturating_add(want));
            let end = cut.map_or(body.len(), |(p, _)| p);
            let text = &body[start..end];
            let result = parse(text, &none);
            let clean = match cut {
                None => true,
                Some((_, blank_start)) => {
                    matches!(&result.last_block, Some((r, true)) if r.end == blank_start - start)
                        && !may_leave_metadata_open(text.as_bytes())
                }
            };
            if clean {
                parts.push((start, end, result));
                start = end;
                break;
            }
            want = want.saturating_mul(2);
        }
    }
    let defined: HashSet<Label> = parts
        .iter()
        .flat_map(|(_, _, p)| p.defined.iter().cloned())
        .collect();
    let mut out = Vec::new();
    for (start, end, result) in parts {
        let result = if result.broken.iter().any(|l| defined.contains(l)) {
            parse(&body[start..end], &defined)
        } else {
            result
        };
        out.extend(result.headings.into_iter().map(|h| Heading {
            start: h.start + start,
            end: h.end + start,
            ..h
        }));
    }
    out
}

fn headings_of(body: &str, segment_bytes: usize) -> QuarnelHeadingList {
    let headings = if body.len() <= segment_bytes {
        parse(body, &HashSet::new()).headings
    } else {
        segments(body, segment_bytes)
    };
    let mut list = QuarnelHeadingList {
        items: Vec::with_capacity(headings.len()),
        texts: String::new(),
    };
    for h in headings {
        let text_begin = list.texts.len();
        list.texts.push_str(&h.text);
        list.items.push(QuarnelHeading {
            level: h.level,
            start: h.start,
            end: h.end,
            text_begin,
            text_end: list.texts.len(),
        });
    }
    list
}

/// Parses `len` bytes at `body`, in segments of about `segment_bytes` when
/// it is longer (0: the default size). Returns the list, to be released with
/// `quarnel_md_headings_free`, or null when the bytes are not UTF-8 or the
/// parser failed.
///
/// # Safety
/// `body` must point to `len` readable bytes (any pointer when `len` is 0).
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_parse_headings(
    body: *const u8,
    len: usize,
    segment_bytes: usize,
) -> *mut QuarnelHeadingList {
    let bytes: &[u8] = if len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(body, len)
    };
    let Ok(text) = std::str::from_utf8(bytes) else {
        return std::ptr::null_mut();
    };
    let segment_bytes = if segment_bytes == 0 {
        SEGMENT_BYTES
    } else {
        segment_bytes
    };
    match catch_unwind(AssertUnwindSafe(|| headings_of(text, segment_bytes))) {
        Ok(list) => Box::into_raw(Box::new(list)),
        Err(_) => std::ptr::null_mut(),
    }
}

/// Number of headings in `list`.
///
/// # Safety
/// `list` comes from `quarnel_md_parse_headings` and is not yet freed.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_count(list: *const QuarnelHeadingList) -> usize {
    (*list).items.len()
}

/// The headings of `list`, in document order; valid until it is freed.
///
/// # Safety
/// As for `quarnel_md_headings_count`.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_items(
    list: *const QuarnelHeadingList,
) -> *const QuarnelHeading {
    (*list).items.as_ptr()
}

/// The text buffer that the headings' text ranges index; valid until `list`
/// is freed.
///
/// # Safety
/// As for `quarnel_md_headings_count`.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_text(list: *const QuarnelHeadingList) -> *const u8 {
    (*list).texts.as_ptr()
}

/// Releases `list`; null is allowed.
///
/// # Safety
/// `list` is null or comes from `quarnel_md_parse_headings`, freed once.
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_headings_free(list: *mut QuarnelHeadingList) {
    if !list.is_null() {
        drop(Box::from_raw(list));
    }
}
