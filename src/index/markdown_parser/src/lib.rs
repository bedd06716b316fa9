//! Headings of a markdown text, for the chunker's C++ side.
//!
//! The text is parsed with pulldown-cmark and its event stream walked once:
//! a heading's span is the byte range of its start event, its text the
//! concatenation of the text and inline-code events inside it.

use std::panic::{catch_unwind, AssertUnwindSafe};

use pulldown_cmark::{Event, Options, Parser, Tag, TagEnd};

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

fn headings_of(body: &str) -> QuarnelHeadingList {
    let mut list = QuarnelHeadingList { items: Vec::new(), texts: String::new() };
    let mut open: Option<QuarnelHeading> = None;
    for (event, range) in Parser::new_ext(body, options()).into_offset_iter() {
        match event {
            Event::Start(Tag::Heading { level, .. }) => {
                open = Some(QuarnelHeading {
                    level: level as u32,
                    start: range.start,
                    end: range.end,
                    text_begin: list.texts.len(),
                    text_end: list.texts.len(),
                });
            }
            Event::Text(s) | Event::Code(s) if open.is_some() => list.texts.push_str(&s),
            Event::End(TagEnd::Heading(_)) => {
                if let Some(mut h) = open.take() {
                    h.text_end = list.texts.len();
                    list.items.push(h);
                }
            }
            _ => {}
        }
    }
    list
}

/// Parses `len` bytes at `body`. Returns the list, to be released with
/// `quarnel_md_headings_free`, or null when the bytes are not UTF-8 or the
/// parser failed.
///
/// # Safety
/// `body` must point to `len` readable bytes (any pointer when `len` is 0).
#[no_mangle]
pub unsafe extern "C" fn quarnel_md_parse_headings(body: *const u8, len: usize) -> *mut QuarnelHeadingList {
    let bytes: &[u8] = if len == 0 { &[] } else { std::slice::from_raw_parts(body, len) };
    let Ok(text) = std::str::from_utf8(bytes) else {
        return std::ptr::null_mut();
    };
    match catch_unwind(AssertUnwindSafe(|| headings_of(text))) {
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
pub unsafe extern "C" fn quarnel_md_headings_items(list: *const QuarnelHeadingList) -> *const QuarnelHeading {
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
